#include <array>
#include <optional>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/strings/ascii.h"

namespace morgenfeld::platform::encoding {
namespace {

// Weights in thousandths, as the q grammar allows three decimals: 0 (refused) to 1000.
using Weight = int;
constexpr Weight kFullWeight = 1000;

constexpr std::array<Coding, 2> kAllCodings{Coding::kBrotli, Coding::kGzip};

using platform::strings::EqualFold;
using platform::strings::TrimSpace;

// The token characters of RFC 9110 section 5.6.2.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
std::optional<Weight> ParseQValue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  Weight whole = s[0] == '1' ? kFullWeight : 0;
  if (s.size() == 1) return whole;
  if (s[1] != '.' || s.size() > 5) return std::nullopt;
  Weight fraction = 0;
  Weight scale = 100;
  for (char c : s.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    fraction += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == kFullWeight && fraction != 0) return std::nullopt;
  return whole + fraction;
}

struct Member {
  std::string_view name;
  Weight weight = kFullWeight;
};

// One list member, "name *( OWS ";" OWS param )"; nullopt when it breaks the grammar. Parameters
// other than q carry no meaning for Accept-Encoding and are skipped, if well formed.
std::optional<Member> ParseMember(std::string_view text) {
  size_t semi = text.find(';');
  Member m{TrimSpace(text.substr(0, semi)), kFullWeight};
  if (!IsToken(m.name)) return std::nullopt;
  bool haveQ = false;
  while (semi != std::string_view::npos) {
    text.remove_prefix(semi + 1);
    semi = text.find(';');
    std::string_view param = TrimSpace(text.substr(0, semi));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = param.substr(0, eq);
    std::string_view value = param.substr(eq + 1);
    if (!IsToken(key) || value.empty()) return std::nullopt;
    if (!EqualFold(key, "q")) continue;
    std::optional<Weight> q = ParseQValue(value);
    if (haveQ || !q) return std::nullopt;
    haveQ = true;
    m.weight = *q;
  }
  return m;
}

// What the member list says: the first weight given to each name of interest.
struct Weights {
  std::optional<Weight> brotli, gzip, identity, any;

  std::optional<Weight>* Slot(std::string_view name) {
    if (EqualFold(name, "br")) return &brotli;
    if (EqualFold(name, "gzip") || EqualFold(name, "x-gzip")) return &gzip;
    if (EqualFold(name, "identity")) return &identity;
    if (name == "*") return &any;
    return nullptr;
  }

  // A coding's weight: its own, else that of "*", else refused.
  Weight Of(Coding c) const {
    const std::optional<Weight>& own = c == Coding::kBrotli ? brotli : gzip;
    return own.value_or(any.value_or(0));
  }
};

// Members are separated by commas; a quoted string never occurs in this grammar, so a comma
// always ends a member.
void Collect(std::string_view value, Weights& w) {
  for (;;) {
    size_t comma = value.find(',');
    std::string_view item = TrimSpace(value.substr(0, comma));
    if (!item.empty()) {
      if (std::optional<Member> m = ParseMember(item)) {
        std::optional<Weight>* slot = w.Slot(m->name);
        if (slot != nullptr && !slot->has_value()) *slot = m->weight;
      }
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

bool Offers(std::span<const Coding> offered, Coding c) {
  for (Coding o : offered) {
    if (o == c) return true;
  }
  return false;
}

}  // namespace

std::string_view Name(Coding c) {
  switch (c) {
    case Coding::kBrotli:
      return "br";
    case Coding::kGzip:
      return "gzip";
    case Coding::kIdentity:
      break;
  }
  return {};
}

Coding Negotiate(const std::vector<std::string>& values) { return Negotiate(values, kAllCodings); }

Coding Negotiate(const std::vector<std::string>& values, std::span<const Coding> offered) {
  Weights w;
  for (const std::string& v : values) Collect(v, w);
  Coding best = Coding::kIdentity;
  Weight bestWeight = 0;
  // Brotli is looked at first, so gzip replaces it only with a strictly higher weight.
  for (Coding c : kAllCodings) {
    Weight q = w.Of(c);
    if (Offers(offered, c) && q > bestWeight) {
      best = c;
      bestWeight = q;
    }
  }
  if (best == Coding::kIdentity) return best;
  std::optional<Weight> identity = w.identity ? w.identity : w.any;
  if (identity && *identity > bestWeight) return Coding::kIdentity;
  return best;
}

}  // namespace morgenfeld::platform::encoding
