// The inputs a fuzz target once failed on, kept in tests/fuzz/regressions/TARGET/, for the unit
// tests of the component to replay in every build.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morgenfeld::fuzz {

// The file names and bytes of the regression inputs of `target`, in name order; empty when it has
// none. Found from this header's place in the tree, so the tests need no path setting.
inline std::vector<std::pair<std::string, std::string>> RegressionInputs(std::string_view target) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions" / target;
  std::vector<std::pair<std::string, std::string>> inputs;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    inputs.emplace_back(e.path().filename().string(),
                        std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace morgenfeld::fuzz
