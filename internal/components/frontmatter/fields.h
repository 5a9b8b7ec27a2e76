// The YAML of a front matter block read into its fields. Not part of the target's contract.
#pragma once

#include <string_view>

#include "internal/components/frontmatter/frontmatter.h"

namespace morgenfeld::frontmatter {

// Reads the block `yaml` into `fields`. kInvalidInput with the parser's message when it is no
// YAML or no mapping (`fields` left empty then). Thread-safe.
platform::errors::Error Parse(std::string_view yaml, Fields& fields);

}  // namespace morgenfeld::frontmatter
