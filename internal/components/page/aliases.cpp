#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/components/page/frontmatter.h"
#include "internal/components/page/page.h"
#include "internal/components/translate/translate.h"

namespace morgenfeld::page {
namespace {

namespace codec = platform::codec;

// How long an alias table is kept at most: a new alias works within a minute.
constexpr int64_t kAliasSeconds = 60;

std::string_view Bare(std::string_view address) {
  while (address.size() > 1 && address.ends_with('/')) address.remove_suffix(1);
  return address;
}

}  // namespace

Result<std::string> Service::FindAlias(const platform::context::Context& ctx,
                                       const std::string& alias) const {
  if (!now) return ErrNotFound;
  const std::string language = translate::Language(ctx);
  const codec::Time at = now();
  const uint64_t version = changes ? changes->Version() : 0;
  std::unique_lock<std::mutex> lock(aliases->mu);
  auto it = aliases->byLanguage.find(language);
  if (it == aliases->byLanguage.end() || !it->second.until.After(at) ||
      it->second.version != version) {
    // Read outside the lock, so that other languages and lookups do not wait on the store; two
    // lookups at once may both read, and the later table wins.
    lock.unlock();
    // A schedule of the table's own: the request's takes the table's once it is in use.
    const platform::context::Context reading = WithSchedule(ctx);
    auto [read, err] = readPages(reading);
    const std::optional<codec::Time> nextChange = ScheduleOf(reading);
    if (err) return err;
    aliasTable table;
    table.until = at;
    table.until.seconds += kAliasSeconds;
    if (nextChange && table.until.After(*nextChange)) table.until = *nextChange;
    table.version = version;
    table.nextChange = nextChange;
    for (const auto& [header, extra] : read) {
      for (const std::string& name : extra.aliases) {
        table.folders.emplace(std::string(Bare(name)), header.UID);
      }
    }
    lock.lock();
    it = aliases->byLanguage.insert_or_assign(language, std::move(table)).first;
  }
  NoteSchedule(ctx, it->second.nextChange);
  auto found = it->second.folders.find(Bare(alias));
  if (found == it->second.folders.end()) return ErrNotFound;
  return found->second;
}

}  // namespace morgenfeld::page
