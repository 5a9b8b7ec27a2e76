/*
 * Turns the XML body of a multistatus answer into Response values, and escapes and unescapes URL
 * text. ParseMultistatus feeds the body to expat, whose callbacks drive one Handler: Start decides
 * from the stack of open elements which leaf's text to keep, Text gathers it, and End files it
 * into the current property set, the set into its response and the response into the list. The
 * list is handed out only after the whole document has parsed, so a late error discards the
 * responses read before it.
 */
#include <expat.h>

#include <algorithm>
#include <memory>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>

#include "internal/platform/strings/ascii.h"
#include "internal/platform/webdav/webdav.h"

namespace morgenfeld::platform::webdav {
namespace {

// expat joins namespace and local name with this; it cannot occur in a local name.
constexpr char kSeparator = ' ';

struct Element {
  bool dav = false;
  std::string local;
  bool Is(std::string_view name) const { return dav && local == name; }
};

// The leaf elements whose text is kept.
enum class Field { None, Href, Status, DisplayName, ContentLength, ContentType, ETag, Modified };

using platform::strings::TrimXMLSpace;

// "HTTP/1.1 200 OK" -> 200; 0 when unreadable.
int StatusCode(std::string_view line) {
  line = TrimXMLSpace(line);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int code = 0;
  for (size_t i = space + 1; i < line.size() && line[i] != ' '; ++i) {
    // The bound is tested before each further digit, so code cannot overflow: "HTTP/1.1 200 OK"
    // goes 2, 20, 200, while 12345 has reached 1234 when the 5 is met and gives 0.
    if (line[i] < '0' || line[i] > '9' || code > 999) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

class Handler {
 public:
  explicit Handler(XML_Parser parser) : parser_(parser) {}

  void Start(const char* name) {
    Element e = Split(name);
    if (stack_.empty() && !e.Is("multistatus")) Fail("root element is not DAV:multistatus");
    const Element* parent = stack_.empty() ? nullptr : &stack_.back();
    const Element* grand = stack_.size() < 2 ? nullptr : &stack_[stack_.size() - 2];
    // Each start tag ends the collecting for the element around it, so a leaf that holds a child
    // element stores nothing, not even the text before the child.
    field_ = Field::None;
    text_.clear();
    if (parent != nullptr && parent->Is("multistatus") && e.Is("response")) {
      response_ = Response{};
    } else if (parent != nullptr && parent->Is("response") && e.Is("href")) {
      field_ = Field::Href;
    } else if (parent != nullptr && parent->Is("response") && e.Is("propstat")) {
      // Cleared for each propstat, so that values of a set with status 404 do not reach the next
      // one, and a set without a status keeps 0 and is not taken for a success.
      props_ = Props{};
      status_ = 0;
    } else if (parent != nullptr && parent->Is("propstat") && e.Is("status")) {
      field_ = Field::Status;
    } else if (parent != nullptr && parent->Is("prop") && grand != nullptr &&
               grand->Is("propstat")) {
      field_ = PropField(e);
    } else if (e.Is("collection") && parent != nullptr && parent->Is("resourcetype") &&
               grand != nullptr && grand->Is("prop")) {
      props_.isCollection = true;
    }
    // Pushed last, because parent and grand point into stack_ and growing it could leave them
    // dangling. Pushed even after Fail, since expat may still report the end of an empty element
    // and End pops without checking.
    stack_.push_back(std::move(e));
  }

  void End() {
    const Element e = std::move(stack_.back());
    stack_.pop_back();
    const bool inResponse = !stack_.empty() && stack_.back().Is("response");
    if (field_ != Field::None) Store();
    field_ = Field::None;
    // Decided at the end of the set, as its status may come after its properties. Of sets with
    // status 404, 200 and 200 the second is kept: the first fails the test, and the third finds
    // props filled.
    if (inResponse && e.Is("propstat") && status_ == 200 && !response_.props) {
      response_.props = props_;
    } else if (!stack_.empty() && stack_.back().Is("multistatus") && e.Is("response")) {
      responses_.push_back(std::move(response_));
    }
  }

  void Text(const char* s, int len) {
    // expat may deliver one run of text in several calls, so the pieces are appended.
    if (field_ != Field::None) text_.append(s, static_cast<size_t>(len));
  }

  std::vector<Response>& responses() { return responses_; }
  const std::string& error() const { return error_; }
  // Records the first error and stops the parser at once.
  void Fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
    XML_StopParser(parser_, XML_FALSE);
  }

 private:
  static Element Split(const char* name) {
    std::string_view n(name);
    // Searched from the right, since a local name holds no space: "DAV: href" gives "DAV:" and
    // "href". A name in no namespace arrives without the separator and never counts as DAV.
    const auto sep = n.rfind(kSeparator);
    if (sep == std::string_view::npos) return {false, std::string(n)};
    return {n.substr(0, sep) == "DAV:", std::string(n.substr(sep + 1))};
  }

  static Field PropField(const Element& e) {
    if (e.Is("displayname")) return Field::DisplayName;
    if (e.Is("getcontentlength")) return Field::ContentLength;
    if (e.Is("getcontenttype")) return Field::ContentType;
    if (e.Is("getetag")) return Field::ETag;
    if (e.Is("getlastmodified")) return Field::Modified;
    return Field::None;
  }

  // A repeated element overwrites the value stored before it. Address, status, length and date are
  // read without the white space around them; the other texts are kept as they came.
  void Store() {
    switch (field_) {
      case Field::Href:
        response_.href = std::string(TrimXMLSpace(text_));
        break;
      case Field::Status:
        status_ = StatusCode(text_);
        break;
      case Field::DisplayName:
        props_.displayName = text_;
        break;
      case Field::ContentLength:
        props_.contentLength = std::string(TrimXMLSpace(text_));
        break;
      case Field::ContentType:
        props_.contentType = text_;
        break;
      case Field::ETag:
        props_.etag = text_;
        break;
      case Field::Modified:
        props_.lastModified = std::string(TrimXMLSpace(text_));
        break;
      case Field::None:
        break;
    }
  }

  XML_Parser parser_;
  std::vector<Element> stack_;
  Field field_ = Field::None;
  std::string text_;
  Response response_;
  Props props_;
  int status_ = 0;
  std::vector<Response> responses_;
  std::string error_;
};

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

errors::Result<std::vector<Response>> ParseMultistatus(std::string_view xml) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) return errors::New("multistatus: cannot create XML parser");
  XML_Parser p = parser.get();
  Handler handler(p);
  XML_SetUserData(p, &handler);
  XML_SetElementHandler(
      p,
      [](void* h, const XML_Char* name, const XML_Char**) {
        auto* self = static_cast<Handler*>(h);
        self->Start(name);
      },
      [](void* h, const XML_Char*) { static_cast<Handler*>(h)->End(); });
  XML_SetCharacterDataHandler(
      p, [](void* h, const XML_Char* s, int len) { static_cast<Handler*>(h)->Text(s, len); });
  // A multistatus answer never needs a DTD; refusing one rules out entity expansion attacks.
  XML_SetStartDoctypeDeclHandler(p, [](void* h, const XML_Char*, const XML_Char*, const XML_Char*,
                                       int) { static_cast<Handler*>(h)->Fail("DTD not allowed"); });
  const char* data = xml.data();
  size_t left = xml.size();
  bool ok = true;
  // XML_Parse takes an int length, so very large bodies go in pieces.
  do {
    // The body of the loop runs even for empty input, so that expat gets its final call and
    // reports the missing root. A body of 2^30 + 5 bytes goes as 2^30 bytes, then as 5 with the
    // final flag.
    const int chunk = static_cast<int>(std::min<size_t>(left, 1 << 30));
    left -= static_cast<size_t>(chunk);
    ok = XML_Parse(p, data, chunk, left == 0) == XML_STATUS_OK && handler.error().empty();
    data += chunk;
  } while (ok && left > 0);
  // Asked before expat's own error, which after Fail says only that parsing was aborted.
  if (!handler.error().empty()) {
    return errors::New(errors::Code::kInvalidInput, "multistatus: " + handler.error());
  }
  if (!ok) {
    return errors::New(errors::Code::kInvalidInput,
                       std::string("multistatus: ") + XML_ErrorString(XML_GetErrorCode(p)) +
                           " at line " + std::to_string(XML_GetCurrentLineNumber(p)));
  }
  return std::move(handler.responses());
}

// A "/" is escaped too, so the argument must be a single segment: "a b/c" becomes "a%20b%2Fc". A
// "%" becomes "%25", so text that is already escaped would be escaped twice.
std::string PathEscape(std::string_view segment) {
  static constexpr boost::urls::grammar::lut_chars kUnreserved =
      boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("-_.~$&+:=@");
  return boost::urls::encode(boost::urls::string_view(segment.data(), segment.size()), kUnreserved);
}

// The escapes are checked before anything is decoded. A "+" stays a plus sign, matching
// PathEscape, and "%2F" becomes "/", so a path must be split into segments before decoding if such
// slashes are to stay inside names.
errors::Result<std::string> PathUnescape(std::string_view text) {
  auto pct = boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
  if (!pct)
    return errors::New(errors::Code::kInvalidInput, "invalid URL escape in " + std::string(text));
  return pct->decode();
}

}  // namespace morgenfeld::platform::webdav
