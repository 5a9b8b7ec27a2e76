/*
 * Picks the handler for a request by matching its method and escaped path against registered
 * patterns. Handle parses a pattern into segments, compares it with those already held, and either
 * inserts it at its place in the order or records an error. ServeHTTP asks Resolve for a Route,
 * which relies on that order through Find, and turns the Route into a redirect, an error answer or
 * a handler call. Handle changes the list without a lock, so registration has to be over before
 * requests are served.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include "internal/platform/http/http.h"
#include "internal/platform/http/internal.h"
#include "internal/platform/log/log.h"

namespace morgenfeld::platform::http {
namespace {

// Wild takes exactly one non-empty segment. Multi comes from a trailing "/" and takes all that
// remains, even a single empty segment; End comes from "{$}" and takes only the empty segment
// after a final slash. Multi and End can stand only last.
enum class Kind { Literal, Wild, Multi, End };

struct Segment {
  Kind kind;
  std::string text;  // the unescaped literal, or the wildcard's name
};

struct Pattern {
  std::string text;
  std::string method;
  std::vector<Segment> segments;
  // Set for named wildcards only, not for a trailing slash or "{$}"; ServeHTTP copies the request
  // only when it is set.
  bool hasWildcards = false;
  Handler handler;

  // Needs at least one segment, which a successful ParsePattern guarantees: even "/" yields one
  // Multi.
  bool EndsInMulti() const { return segments.back().kind == Kind::Multi; }
};

// How the requests matched by one pattern relate to those matched by another.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel Inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two independent parts of a pattern, such as two segments, into one for
// the whole. One disjoint part makes the whole disjoint, and opposite directions make an overlap.
// For "/a/{x}" and "/{y}/b" the segments give MoreSpecific, then MoreGeneral, hence Overlaps: both
// match "/a/b", yet each also matches paths the other does not.
Rel Combine(Rel a, Rel b) {
  switch (a) {
    case Rel::Equivalent:
      return b;
    case Rel::Disjoint:
      return Rel::Disjoint;
    case Rel::Overlaps:
      return b == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    default:
      if (b == Rel::Equivalent) return a;
      if (b == Inverse(a)) return Rel::Overlaps;
      return b;
  }
}

Rel CompareMethods(const Pattern& p, const Pattern& q) {
  if (p.method == q.method) return Rel::Equivalent;
  if (p.method.empty()) return Rel::MoreGeneral;
  if (q.method.empty()) return Rel::MoreSpecific;
  // A GET pattern also serves HEAD, as in MethodMatches, so it is the wider of the two; an
  // explicit HEAD pattern is therefore placed ahead of it.
  if (p.method == "GET" && q.method == "HEAD") return Rel::MoreGeneral;
  if (p.method == "HEAD" && q.method == "GET") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel CompareSegments(const Segment& a, const Segment& b) {
  if (a.kind == Kind::Multi && b.kind == Kind::Multi) return Rel::Equivalent;
  if (a.kind == Kind::Multi) return Rel::MoreGeneral;
  if (b.kind == Kind::Multi) return Rel::MoreSpecific;
  // A one-segment wildcard never matches the empty segment after a trailing slash.
  if (a.kind == Kind::End || b.kind == Kind::End) {
    return a.kind == b.kind ? Rel::Equivalent : Rel::Disjoint;
  }
  if (a.kind == Kind::Wild && b.kind == Kind::Wild) return Rel::Equivalent;
  if (a.kind == Kind::Wild) return Rel::MoreGeneral;
  if (b.kind == Kind::Wild) return Rel::MoreSpecific;
  return a.text == b.text ? Rel::Equivalent : Rel::Disjoint;
}

Rel ComparePaths(const Pattern& p, const Pattern& q) {
  Rel rel = Rel::Equivalent;
  size_t i = 0;
  for (; i < p.segments.size() && i < q.segments.size(); ++i) {
    rel = Combine(rel, CompareSegments(p.segments[i], q.segments[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  // With equal lengths every segment has been compared, so the result is complete.
  if (p.segments.size() == q.segments.size()) return rel;
  // Patterns of different lengths meet only where the shorter one ends in a multi segment,
  // which has then been compared against a segment of the longer one.
  if (p.segments.size() < q.segments.size() && p.EndsInMulti())
    return Combine(rel, Rel::MoreGeneral);
  if (q.segments.size() < p.segments.size() && q.EndsInMulti())
    return Combine(rel, Rel::MoreSpecific);
  // For example "/a" and "/a/b": the shared segment is equal, but no single path has both lengths.
  return Rel::Disjoint;
}

Rel Compare(const Pattern& p, const Pattern& q) {
  Rel methods = CompareMethods(p, q);
  if (methods == Rel::Disjoint) return Rel::Disjoint;
  // Method and path can pull in opposite directions: "GET /a/" is narrower than "/a/b" by method
  // but wider by path, so the two overlap and cannot both be registered.
  return Combine(methods, ComparePaths(p, q));
}

bool ValidWildcardName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())) != 0) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

// Parses "[METHOD ]PATH"; the reason text on failure.
std::string ParsePattern(std::string_view text, Pattern& out) {
  out.text = std::string(text);
  std::string_view rest = text;
  // Any blank ends the method, so a path written with a raw space is split there and its first
  // part is checked as a method.
  size_t space = rest.find_first_of(" \t");
  if (space != std::string_view::npos) {
    out.method = std::string(rest.substr(0, space));
    rest = rest.substr(space);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // A method follows the same token grammar as a header field name, so the one check serves
    // both.
    if (!internal::ValidHeaderFieldName(out.method)) return "invalid method";
  }
  if (rest.empty() || rest.front() != '/') return "path must begin with \"/\"";
  rest.remove_prefix(1);
  std::set<std::string, std::less<>> names;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (seg.empty()) {
      // Only the last segment may be empty, where it stands for the trailing slash; "/a//b" is
      // refused.
      if (!last) return "empty path segment";
      out.segments.push_back({Kind::Multi, ""});
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      // Braces must enclose the whole segment: "{}" is too short, and "a{x}" does not start with
      // one.
      if (seg.front() != '{' || seg.back() != '}' || seg.size() < 3) return "bad wildcard segment";
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return "{$} not at end";
        out.segments.push_back({Kind::End, ""});
      } else {
        if (!ValidWildcardName(name)) return "bad wildcard name \"" + std::string(name) + "\"";
        // Values are stored by name in one map, so a second use of a name would overwrite the
        // first value.
        if (!names.emplace(name).second)
          return "duplicate wildcard name \"" + std::string(name) + "\"";
        out.segments.push_back({Kind::Wild, std::string(name)});
        out.hasWildcards = true;
      }
    } else {
      std::string literal;
      if (!internal::Unescape(seg, literal, false)) return "bad escape in path";
      out.segments.push_back({Kind::Literal, std::move(literal)});
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

// Splits while the path is still escaped, so a "%2F" does not separate segments. The path must
// start with "/", which is dropped: "/" gives one empty segment, and "/a/" gives "a" and an empty
// one.
std::vector<std::string_view> PathSegments(std::string_view escapedPath) {
  std::vector<std::string_view> out;
  std::string_view rest = escapedPath.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

// The unescaped form of a path segment; false for a malformed escape. A segment without "%" is
// its own unescaped form, which spares decoding it for every pattern it is tried against.
bool Decode(std::string_view seg, std::string& storage, std::string_view& decoded) {
  if (seg.find('%') == std::string_view::npos) {
    decoded = seg;
    return true;
  }
  if (!internal::Unescape(seg, storage, false)) return false;
  decoded = storage;
  return true;
}

// Walks the pattern and the request's segments together, with j as the next unread segment.
// `values` may be null when only the verdict matters; otherwise it can hold some entries even
// after a failed match, since they are stored as the walk goes.
bool MatchPath(const Pattern& p, const std::vector<std::string_view>& segs,
               std::map<std::string, std::string, std::less<>>* values) {
  size_t j = 0;
  std::string storage;
  std::string_view decoded;
  for (const Segment& s : p.segments) {
    switch (s.kind) {
      case Kind::Multi:
        // Needs one segment left, though it may be empty: "/a/" matches the pattern "/a/", while
        // "/a" has run out of segments and does not.
        return j < segs.size();
      case Kind::End:
        if (j + 1 != segs.size() || !segs[j].empty()) return false;
        ++j;
        break;
      case Kind::Literal:
        if (j >= segs.size() || !Decode(segs[j], storage, decoded) || decoded != s.text) {
          return false;
        }
        ++j;
        break;
      case Kind::Wild:
        if (j >= segs.size() || segs[j].empty() || !Decode(segs[j], storage, decoded)) {
          return false;
        }
        if (values != nullptr) (*values)[s.text] = std::string(decoded);
        ++j;
        break;
    }
  }
  // Segments left over mean the path is longer than the pattern.
  return j == segs.size();
}

bool MethodMatches(const Pattern& p, std::string_view method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

// A match that covers the whole path, not one that a trailing multi segment extends.
bool ExactMatch(const Pattern* p, std::string_view path) {
  if (p == nullptr) return false;
  if (!p->EndsInMulti()) return true;
  if (path.empty() || path.back() != '/') return false;
  // The pattern "/a/" has two segments, "a" and the multi one. The path "/a/" has two slashes and
  // is exact; "/a/b/" has three, so the multi segment extends it.
  return p->segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Where ServeHTTP sends one request; worked out apart from the answer so that the server can ask
// in advance whether a request will reach a route that never blocks.
struct Route {
  // Inside Route, Kind names this enum and not the segment kinds. The path is empty for BadTarget,
  // and match is set only for Match.
  enum class Kind { BadTarget, SlashRedirect, CleanRedirect, NoMatch, Match } kind;
  std::string path;  // the cleaned escaped path
  const Pattern* match = nullptr;
};

}  // namespace

struct ServeMux::Impl {
  // The first registration that failed; Handle ignores every call after it.
  errors::Error err;
  // Ordered so that a pattern comes before every pattern it is more specific than: the first
  // match is then the most specific one.
  std::vector<Pattern> patterns;

  // Returns a pointer into the patterns vector, which holds only until the next Handle, since an
  // insertion can move the elements. Null when nothing matches.
  const Pattern* Find(std::string_view method, std::string_view path) const {
    auto segs = PathSegments(path);
    for (const Pattern& p : patterns) {
      if (MethodMatches(p, method) && MatchPath(p, segs, nullptr)) return &p;
    }
    return nullptr;
  }

  void AllowedMethods(std::string_view path, std::set<std::string>& out) const {
    auto segs = PathSegments(path);
    for (const Pattern& p : patterns) {
      // Patterns without a method are skipped: they accept any method, so they have none to list.
      if (!p.method.empty() && MatchPath(p, segs, nullptr)) out.insert(p.method);
    }
  }

  Route Resolve(const Request& r) const {
    if (r.target == "*") return {Route::Kind::BadTarget, {}};
    const std::string escaped = EscapedPath(*r.url);
    std::string path = internal::CleanPathKeepSlash(escaped);
    const Pattern* match = Find(r.method, path);
    // Comes before the check for a cleaned path, so a path that needs both changes gets one
    // redirect instead of two. With only "/a/" registered, "/a" has no exact match but "/a/" has,
    // hence the redirect; if "/a" or "/{x}" is registered too, that pattern answers directly.
    if (!ExactMatch(match, path) && path.back() != '/' &&
        ExactMatch(Find(r.method, path + "/"), path + "/")) {
      return {Route::Kind::SlashRedirect, std::move(path)};
    }
    // An unclean path is redirected even if no pattern matches its cleaned form.
    if (path != escaped) return {Route::Kind::CleanRedirect, std::move(path)};
    if (match == nullptr) return {Route::Kind::NoMatch, std::move(path)};
    return {Route::Kind::Match, std::move(path), match};
  }

  void NotFoundOrNotAllowed(ResponseWriter& w, const std::string& path) const {
    std::set<std::string> allowed;
    AllowedMethods(path, allowed);
    // The slashed form is asked as well, so that a path whose pattern ends in "/" under another
    // method is answered with 405 and not 404.
    if (path.back() != '/') AllowedMethods(path + "/", allowed);
    if (allowed.empty()) {
      Error(w, "404 page not found", 404);
      return;
    }
    // GET patterns answer HEAD too. The set sorts and removes duplicates, so GET and POST patterns
    // give "GET, HEAD, POST".
    if (allowed.count("GET") > 0) allowed.insert("HEAD");
    std::string list;
    for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
    w.header().Set("Allow", list);
    Error(w, StatusText(405), 405);
  }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (impl_->err) return;
  Pattern p;
  std::string reason = ParsePattern(pattern, p);
  if (reason.empty() && !handler) reason = "nil handler";
  if (!reason.empty()) {
    platform::log::Error("http: invalid pattern",
                         {{"pattern", std::string(pattern)}, {"err", reason}});
    impl_->err = errors::New("http: invalid pattern \"" + std::string(pattern) + "\": " + reason);
    return;
  }
  p.handler = std::move(handler);
  auto& list = impl_->patterns;
  auto at = list.end();
  // The scan goes on after the place is found, because a conflict can still turn up further down.
  // A new pattern lands before the first one it is more specific than, and at the end if there is
  // none. Nothing is inserted on a conflict, so the list keeps its order.
  for (auto it = list.begin(); it != list.end(); ++it) {
    Rel rel = Compare(p, *it);
    if (rel == Rel::Equivalent || rel == Rel::Overlaps) {
      platform::log::Error("http: pattern conflicts with a registered pattern",
                           {{"pattern", p.text}, {"conflicts", it->text}});
      impl_->err = errors::New("http: pattern \"" + p.text +
                               "\" conflicts with the registered pattern \"" + it->text + "\"");
      return;
    }
    if (rel == Rel::MoreSpecific && at == list.end()) at = it;
  }
  list.insert(at, std::move(p));
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  Route route = impl_->Resolve(r);
  const std::string& path = route.path;
  switch (route.kind) {
    case Route::Kind::BadTarget:
      if (r.proto != "HTTP/1.0") w.header().Set("Connection", "close");
      w.WriteHeader(400);
      return;
    case Route::Kind::SlashRedirect: {
      std::string target = internal::EscapePath(CleanPath(r.url->path) + "/");
      // The query is no part of the matched path and has to be carried over by hand.
      if (!r.url->rawQuery.empty()) target += "?" + r.url->rawQuery;
      Redirect(w, r, target, 301);
      return;
    }
    case Route::Kind::CleanRedirect: {
      std::string target = path;
      if (!r.url->rawQuery.empty()) target += "?" + r.url->rawQuery;
      Redirect(w, r, target, 301);
      return;
    }
    case Route::Kind::NoMatch:
      return impl_->NotFoundOrNotAllowed(w, path);
    case Route::Kind::Match:
      break;
  }
  const Pattern* match = route.match;
  if (!match->hasWildcards) {
    match->handler(w, r);
    return;
  }
  // The request is const, so the wildcard values go into a copy, which lives until the handler
  // returns. Find matched without recording values, hence this second match, now for the chosen
  // pattern alone.
  Request bound = r;
  MatchPath(*match, PathSegments(path), &bound.pathValues);
  match->handler(w, bound);
}

const errors::Error& ServeMux::Err() const { return impl_->err; }

Handler ServeMux::AsHandler() const {
  // Captures the mux by pointer, so the mux must stay alive and in place for as long as the
  // handler is used.
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

}  // namespace morgenfeld::platform::http
