/*
 * Checks how the WebDAV store turns server answers into file entries, bytes and errors. Calls go
 * from the store through a webdav client to one of two servers: a real one holding sample files,
 * or a canned one that gives a fixed status and body and records the requests it gets. The
 * recurring question is whether a failure counts as "not found" or as a fault of the server or
 * set-up, since callers treat the two differently. The fixture's tests share one real server and
 * only read from it, so they can run in any order. Tests that need special answers start their own
 * server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "internal/filesystem/webdavstore.h"
#include "tests/support/canned_server.h"
#include "tests/support/webdav_server.h"

namespace morgenfeld::filesystem {
namespace {

namespace webdav = platform::webdav;
using testsupport::CannedServer;
using testsupport::WebDavServer;

// Full of characters that mean something in a URL: an unescaped "?" would start a query, "#" a
// fragment and "%" an escape, and the server would be asked for another name.
const std::string kOddName = "a&b+c=d@e;f,g?h#i 100%.txt";

// 7 and 256 share no factor, so each run of 256 steps gives every byte value once, NUL and line
// ends included. The 1024 bytes are four such runs, and a text conversion or a cut at NUL would
// show.
std::string Binary() {
  std::string bytes;
  for (int i = 0; i < 1024; ++i) bytes += static_cast<char>(i * 7 % 256);
  return bytes;
}

std::shared_ptr<WebDavStore> StoreFor(const std::string& root, const std::string& password,
                                      const std::string& caFile = "") {
  return NewWebDavStore(
      std::make_shared<webdav::Client>(webdav::Client::Config{root, "test", password, caFile}));
}

// Gives the concrete File behind the interface pointer, whose path, mode and content type the
// tests check. The reference is good only while the entry lives, so callers keep the entry in a
// variable.
const File& AsFile(const InfoPtr& info) {
  const auto* file = dynamic_cast<const File*>(info.get());
  EXPECT_NE(file, nullptr);
  return *file;
}

// Looks for the HTTP status among the causes wrapped in the error. 0 means the failure carries
// none, as when the connection failed or the name was refused before asking.
int StatusOf(const Error& err) {
  const auto* status = platform::errors::As<StatusCodeError>(err);
  return status ? status->status : 0;
}

class WebDavStoreTest : public testing::Test {
 protected:
  // Runs once for the whole suite. Other tests count these entries, four in the root and two in
  // "Über uns", so a file added here changes their expected numbers. Put also creates the folder a
  // file needs; Mkdir is there for the one with nothing in it.
  static void SetUpTestSuite() {
    server_ = new WebDavServer();
    server_->Put("index.md", "# Home\n");
    server_->Put("Über uns/cover image.png", Binary());
    server_->Put("Über uns/index.en.md", "# About\n");
    server_->Put(kOddName, "odd");
    server_->Mkdir("empty");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Takes the time straight from the server's disk, independent of the store. Only whole seconds
  // are set, because the HTTP date that WebDAV sends has no finer part.
  static Time MTime(const std::string& rel) {
    struct stat st {};
    stat((server_->root() + "/" + rel).c_str(), &st);
    Time t;
    t.seconds = st.st_mtime;
    return t;
  }

  // Made anew for each test, after SetUpTestSuite has started the server whose endpoint and
  // password it needs.
  std::shared_ptr<WebDavStore> store_ = StoreFor(server_->endpoint(), server_->password());
  static WebDavServer* server_;
};

WebDavServer* WebDavStoreTest::server_ = nullptr;

TEST_F(WebDavStoreTest, ReadDirListsEntriesWithTheirRecords) {
  struct Want {
    bool isDir;
    int64_t size;
    uint32_t mode;
    std::string path;
    std::string contentType;
    std::string rel;
  };
  // The modes are written in different bases but agree: 0664 is 436, and 0x800001fd is 2147484157,
  // the top bit together with 0775. Files get the first and folders the second, with a size of 0.
  const std::map<std::string, Want> want = {
      {"index.md", {false, 7, 0664, "/index.md", "text/markdown", "index.md"}},
      {"Über uns", {true, 0, 0x800001fd, "/Über uns/", "httpd/unix-directory", "Über uns"}},
      {kOddName, {false, 3, 436, "/" + kOddName, "text/plain", kOddName}},
      {"empty", {true, 0, 2147484157u, "/empty/", "httpd/unix-directory", "empty"}},
  };
  auto [entries, err] = store_->ReadDir("/");
  ASSERT_FALSE(err) << err.Message();
  // A listing of depth 1 also describes the folder itself. Four entries, not five, show that the
  // store leaves that one out.
  ASSERT_EQ(entries.size(), want.size());
  for (const auto& entry : entries) {
    const File& f = AsFile(entry);
    // The order of a server's listing is not fixed, so entries are matched by name rather than by
    // position.
    auto it = want.find(f.Name());
    ASSERT_NE(it, want.end()) << f.Name();
    const Want& w = it->second;
    EXPECT_EQ(f.IsDir(), w.isDir) << f.Name();
    EXPECT_EQ(f.Size(), w.size) << f.Name();
    EXPECT_EQ(f.Mode(), w.mode) << f.Name();
    EXPECT_EQ(f.Path(), w.path) << f.Name();
    EXPECT_EQ(f.ContentType(), w.contentType) << f.Name();
    EXPECT_EQ(f.ModTime(), MTime(w.rel)) << f.Name();
  }
}

TEST_F(WebDavStoreTest, ReadDirNormalisesTheFolderPath) {
  // With or without slashes at either end, the spellings must list the same folder, and the entry
  // paths must come out absolute in each case.
  for (const char* path : {"Über uns", "/Über uns", "Über uns/", "/Über uns/"}) {
    auto [entries, err] = store_->ReadDir(path);
    ASSERT_FALSE(err) << path << ": " << err.Message();
    std::map<std::string, std::string> paths;
    for (const auto& e : entries) paths[e->Name()] = AsFile(e).Path();
    EXPECT_EQ(paths,
              (std::map<std::string, std::string>{{"cover image.png", "/Über uns/cover image.png"},
                                                  {"index.en.md", "/Über uns/index.en.md"}}))
        << path;
  }
  // An empty path means the root folder.
  auto [empty, err] = store_->ReadDir("");
  ASSERT_FALSE(err);
  EXPECT_EQ(empty.size(), 4u);
}

TEST_F(WebDavStoreTest, ReadReturnsTheExactBytes) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/Über uns/cover image.png", Binary()},
      {"Über uns/index.en.md", "# About\n"},
      {"/" + kOddName, "odd"},
  };
  for (const auto& c : cases) {
    auto [bytes, err] = store_->Read(c.path);
    ASSERT_FALSE(err) << c.path << ": " << err.Message();
    EXPECT_EQ(bytes, c.want) << c.path;
  }
}

TEST_F(WebDavStoreTest, StatKeepsThePathAsPassed) {
  struct Case {
    std::string path;
    bool isDir;
    int64_t size;
    std::string wantPath;
    std::string rel;
  };
  // Unlike ReadDir, Stat adds no leading slash: "Über uns/index.en.md" stays relative. It does end
  // a folder's path with a slash, so "/Über uns" becomes "/Über uns/", while "Über uns/" gets no
  // second one.
  const Case cases[] = {
      {"/Über uns/cover image.png", false, 1024, "/Über uns/cover image.png",
       "Über uns/cover image.png"},
      {"Über uns/index.en.md", false, 8, "Über uns/index.en.md", "Über uns/index.en.md"},
      {"/Über uns", true, 0, "/Über uns/", "Über uns"},
      {"Über uns/", true, 0, "Über uns/", "Über uns"},
  };
  for (const auto& c : cases) {
    auto [info, err] = store_->Stat(c.path);
    ASSERT_FALSE(err) << c.path << ": " << err.Message();
    const File& f = AsFile(info);
    EXPECT_EQ(f.IsDir(), c.isDir) << c.path;
    EXPECT_EQ(f.Size(), c.size) << c.path;
    EXPECT_EQ(f.Mode(), c.isDir ? 0x800001fdu : 0664u) << c.path;
    EXPECT_EQ(f.Path(), c.wantPath) << c.path;
    // Apache sends no displayname, which is what Stat names an entry by.
    EXPECT_EQ(f.Name(), "") << c.path;
    EXPECT_EQ(f.ModTime(), MTime(c.rel)) << c.path;
  }
}

// A path of segments that are each short enough for a file name, but too long together for the
// server's file system, which Apache answers with 403.
std::string TooDeep() {
  std::string path;
  // Each segment has 250 bytes, within the 255 the store accepts for a name, so the request is
  // really sent. The whole path is 20 times 251, or 5020 bytes.
  for (int i = 0; i < 20; ++i) path += "/" + std::string(250, 'd');
  return path;
}

TEST_F(WebDavStoreTest, FailuresCarryOperationPathAndStatus) {
  struct Case {
    std::string what;
    Error err;
    std::string message;
    int status;
    bool notFound;
  };
  const std::string deep = TooDeep();
  // Messages have the form operation, path, cause. The path is the one the operation works with:
  // ReadDir turns "missing" into "/missing/", while Stat keeps "nope" as given. The dot segment is
  // refused without a request, hence its status of 0.
  const Case cases[] = {
      {"read missing", store_->Read("/missing.md").error(), "ReadStream /missing.md: 404", 404,
       true},
      {"list missing", store_->ReadDir("missing").error(), "PROPFIND /missing/: 404", 404, true},
      // Apache answers a file path with a trailing "/" with 404 rather than listing it.
      {"list a file", store_->ReadDir("/index.md").error(), "PROPFIND /index.md/: 404", 404, true},
      {"stat missing", store_->Stat("nope").second, "PROPFIND nope: 404", 404, true},
      // Refused by the server for the name asked for: no file is there to be read.
      {"list too deep", store_->ReadDir(deep).error(), "PROPFIND " + deep + "/: 403", 403, true},
      {"read too deep", store_->Read(deep).error(), "ReadStream " + deep + ": 403", 403, true},
      {"read outside the root", store_->Read("/../index.md").error(),
       "ReadStream /../index.md: a dot segment", 0, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.what;
    // The outermost error must itself be a StoreError; it is not enough to find one among its
    // causes.
    ASSERT_NE(dynamic_cast<const StoreError*>(c.err.get()), nullptr) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(c.err.Message(), c.message) << c.what;
    }
    EXPECT_EQ(StatusOf(c.err), c.status) << c.what;
    EXPECT_EQ(IsNotFound(c.err), c.notFound) << c.what;
  }
}

TEST_F(WebDavStoreTest, WrongPasswordIsStatus401AndNeverShown) {
  auto store = StoreFor(server_->endpoint(), "wrong-pw-1234");
  // Each operation is tried, since each builds its own error and could let the password into the
  // message.
  const Error errs[] = {store->Read("/index.md").error(), store->ReadDir("/").error(),
                        store->Stat("/index.md").second};
  for (const auto& err : errs) {
    ASSERT_TRUE(err);
    EXPECT_EQ(StatusOf(err), 401) << err.Message();
    EXPECT_EQ(err.Message().find("wrong-pw-1234"), std::string::npos);
  }
}

TEST_F(WebDavStoreTest, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // The threads only count failures, in an atomic, and the one check is made after they have
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto [bytes, err] = store_->Read("/Über uns/cover image.png");
        auto [entries, derr] = store_->ReadDir("/Über uns/");
        auto [info, serr] = store_->Stat("/index.md");
        // Comparing full contents and sizes would also show answers mixed up between threads that
        // share the store. 16 threads with 20 rounds of three calls make 960 calls.
        if (err || bytes != Binary() || derr || entries.size() != 2 || serr || info->Size() != 7) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(WebDavStoreTransport, ConnectionFailureIsAStoreErrorWithTheCause) {
  const int port = testsupport::FreePort();  // nothing listens here
  const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/dav";
  auto store = StoreFor(root, "hidden-pw-42");
  struct Case {
    Error err;
    std::string prefix, url;
  };
  // The message begins with the path as the store uses it and ends with the URL as sent, where the
  // space in "/a b.md" has become "%20". A read that gets no answer is reported as GET, while one
  // answered with an error status is reported as ReadStream.
  const Case cases[] = {
      {store->Read("/a b.md").error(), "GET /a b.md: curl: ", "(GET " + root + "/a%20b.md)"},
      {store->ReadDir("/x").error(), "PROPFIND /x/: curl: ", "(PROPFIND " + root + "/x/)"},
      {store->Stat("/x").second, "PROPFIND /x: curl: ", "(PROPFIND " + root + "/x)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err);
    const std::string msg = c.err.Message();
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.url), std::string::npos) << msg;
    EXPECT_EQ(msg.find("hidden-pw-42"), std::string::npos) << msg;
    // An unreachable server says nothing about the file, so the failure must not pass for a
    // missing one.
    EXPECT_FALSE(IsNotFound(c.err));
    EXPECT_EQ(StatusOf(c.err), 0);
  }
}

TEST(WebDavStoreHTTPS, TrustsTheExtraCAFileOnlyWhenGiven) {
  WebDavServer::Options options;
  options.https = true;
  WebDavServer server(options);
  server.Put("a.md", "# A\n");

  // The server's certificate is accepted here because its CA file is handed to the client.
  auto [bytes, err] = StoreFor(server.endpoint(), server.password(), server.caFile())->Read("a.md");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(bytes, "# A\n");

  auto client = webdav::New(server.endpoint(), "test", server.password(), server.caFile());
  // Connect returns an Error, so false means that the connection worked.
  EXPECT_FALSE(client->Connect()) << server.ErrorLog();
  auto [entries, derr] = NewWebDavStore(client)->ReadDir("/");
  ASSERT_FALSE(derr) << derr.Message();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(AsFile(entries[0]).Path(), "/a.md");

  // The same server and password without the CA file: the certificate check must fail the read,
  // with no bytes returned, and Connect as well.
  auto untrusted = webdav::New(server.endpoint(), "test", server.password());
  auto [none, uerr] = NewWebDavStore(untrusted)->Read("a.md");
  ASSERT_TRUE(uerr);
  EXPECT_NE(uerr.Message().find("certificate"), std::string::npos) << uerr.Message();
  EXPECT_EQ(none, "");
  EXPECT_TRUE(untrusted->Connect());
}

// Answers real servers do not give: a 207 for a file, odd hrefs and unreadable properties.
TEST(WebDavStoreAnswers, BuildsEntriesFromUnusualMultistatus) {
  // Six responses give four entries. The first is the listed folder itself, and "locked" has only
  // properties answered with 403; both are left out.
  CannedServer server(207, R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:">
<d:response><d:href>/dav/f/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>
</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/dav/f/bad%zzescape</d:href><d:propstat><d:prop><d:displayname>Shown</d:displayname>
<d:getcontentlength>12abc</d:getcontentlength><d:getlastmodified>yesterday</d:getlastmodified>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>http://elsewhere.example/dav/f/sub%20dir/</d:href><d:propstat><d:prop>
<d:resourcetype><d:collection/></d:resourcetype><d:getcontentlength>77</d:getcontentlength>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/dav/f/locked</d:href><d:propstat><d:prop/><d:status>HTTP/1.1 403 Forbidden</d:status>
</d:propstat></d:response>
<d:response><d:href></d:href><d:propstat><d:prop><d:getcontentlength>5</d:getcontentlength>
</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>///</d:href><d:propstat><d:prop/><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
</d:multistatus>)");
  auto store = StoreFor(server.origin() + "/dav", "pw");
  auto [entries, err] = store->ReadDir("f");
  ASSERT_FALSE(err) << err.Message();
  struct Want {
    std::string name, path;
    int64_t size;
    bool isDir;
  };
  // A displayname wins over the href; otherwise the name is the last segment, unescaped, even from
  // a full URL on another host. An empty href gives "." and one of slashes only gives "/". The
  // length "12abc" cannot be read and counts as 0, and a folder's 77 is ignored.
  const Want want[] = {
      {"Shown", "/f/Shown", 0, false},
      {"sub dir", "/f/sub dir/", 0, true},
      {".", "/f/.", 5, false},
      {"/", "/f//", 0, false},
  };
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    const File& f = AsFile(entries[i]);
    EXPECT_EQ(f.Name(), want[i].name);
    EXPECT_EQ(f.Path(), want[i].path);
    EXPECT_EQ(f.Size(), want[i].size);
    EXPECT_EQ(f.IsDir(), want[i].isDir);
    // No entry has a readable date: one says "yesterday" and the others have none, so all fall
    // back to the epoch.
    EXPECT_EQ(f.ModTime(), platform::codec::Epoch());
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  // The leading line break ties each text to the start of a header line, so it cannot match in the
  // middle of another header.
  for (const char* line :
       {"PROPFIND /dav/f/ HTTP/1.1\r\n", "\r\nDepth: 1\r\n",
        "\r\nContent-Type: application/xml;charset=UTF-8\r\n",
        "\r\nAccept: application/xml,text/xml\r\n", "\r\nAccept-Charset: utf-8\r\n",
        "\r\nAccept-Encoding:", "\r\nAuthorization: Basic dGVzdDpwdw==\r\n"}) {
    EXPECT_NE(req.find(line), std::string::npos) << line << "\n" << req;
  }
  // The request must not offer gzip, so that the server has no reason to send a compressed body.
  EXPECT_EQ(req.find("gzip"), std::string::npos) << req;
  // The body starts after the blank line, whose four bytes are skipped. Each property the store
  // builds an entry from must be asked for by name.
  const std::string body = req.substr(req.find("\r\n\r\n") + 4);
  for (const char* prop : {"displayname", "resourcetype", "getcontentlength", "getcontenttype",
                           "getetag", "getlastmodified"}) {
    EXPECT_NE(body.find(prop), std::string::npos) << prop;
  }
}

// Every status a server may answer with, as each operation reports it: a missing file and a
// refusal of the name asked for are the not-found signal, anything that speaks of the server or
// of our own set-up a failure that keeps the status.
TEST(WebDavStoreAnswers, RefusalsOfTheNameAreNotFoundAndTheRestFailures) {
  struct Case {
    int status;
    bool notFound;
  };
  const Case cases[] = {
      {404, true},  {410, true},  {400, true},  {403, true},  {405, true},  {409, true},
      {414, true},  {451, true},  {401, false}, {407, false}, {406, false}, {415, false},
      {408, false}, {429, false}, {500, false}, {502, false}, {503, false}, {301, false},
  };
  for (const Case& c : cases) {
    // A new server for each status, so the request count below belongs to this case alone.
    CannedServer server(c.status, "");
    auto store = StoreFor(server.origin() + "/dav", "pw");
    const Error errs[] = {store->Read("/p/index.md").error(), store->ReadDir("p").error(),
                          store->Stat("/p/index.md").second};
    for (const Error& err : errs) {
      ASSERT_TRUE(err) << c.status;
      EXPECT_EQ(StatusOf(err), c.status) << err.Message();
      EXPECT_EQ(IsNotFound(err), c.notFound) << err.Message();
      EXPECT_TRUE(err.Message().ends_with(": " + std::to_string(c.status))) << err.Message();
    }
    // One request per operation: a 503 or 429 is not tried again, and a 301 is not followed.
    EXPECT_EQ(server.requests().size(), 3u) << c.status;
  }
}

// No visitor chose the root folder's name: a refusal of it means the folder or the account is
// set up wrong, and the site must not take that for an empty store.
TEST(WebDavStoreAnswers, ARefusalOfTheRootFolderIsAFailure) {
  // For a folder below the root these same statuses mean "not found", as the test before shows
  // with "p".
  for (int status : {400, 403, 405, 409}) {
    CannedServer server(status, "");
    auto store = StoreFor(server.origin() + "/dav", "pw");
    // Three spellings of the root; the exception must hold for each, not just for "/".
    for (const std::string root : {"/", "", "//"}) {
      const Error err = store->ReadDir(root).error();
      ASSERT_TRUE(err) << status;
      EXPECT_EQ(StatusOf(err), status) << err.Message();
      EXPECT_FALSE(IsNotFound(err)) << err.Message();
    }
    EXPECT_FALSE(IsNotFound(store->Stat("/").second)) << status;
  }
  // The answer is a 207, but its empty resourcetype says that the path is no folder. For the root
  // this is a failure, for "/p" it is "not found".
  CannedServer notFolder(207, R"(<multistatus xmlns="DAV:"><response><href>/dav/</href>
<propstat><prop><resourcetype/></prop><status>HTTP/1.1 200 OK</status></propstat></response>
</multistatus>)");
  auto store = StoreFor(notFolder.origin() + "/dav", "pw");
  EXPECT_FALSE(IsNotFound(store->ReadDir("/").error()));
  EXPECT_TRUE(IsNotFound(store->ReadDir("/p").error()));
}

// Names no file system has are answered at once, and the server never hears of them.
TEST(WebDavStoreAnswers, ImpossibleNamesAreNotFoundWithoutAsking) {
  // Any request that got through would come back as 500, which is not "not found", and would also
  // appear in the list of requests.
  CannedServer server(500, "");
  auto store = StoreFor(server.origin() + "/dav", "pw");
  // The two sides of the limit: 255 bytes may still be a name, 256 may not.
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  struct Case {
    std::string path;
    std::string reason;
  };
  // The limit holds for each segment, not just the last. The text with the NUL is built with its
  // length of 12, since without it the string would end at "/p/in" and the case would test an
  // ordinary name.
  const Case cases[] = {
      {"/" + tooLong, "a name longer than 255 bytes"},
      {"/p/" + tooLong + "/index.md", "a name longer than 255 bytes"},
      {std::string("/p/in\0dex.md", 12), "a name with a NUL byte"},
      {"/p/../index.md", "a dot segment"},
      {"/./index.md", "a dot segment"},
  };
  for (const Case& c : cases) {
    const Error errs[] = {store->Read(c.path).error(), store->ReadDir(c.path).error(),
                          store->Stat(c.path).second};
    for (const Error& err : errs) {
      ASSERT_TRUE(err) << c.path;
      EXPECT_TRUE(IsNotFound(err)) << err.Message();
      const auto* invalid = platform::errors::As<InvalidNameError>(err);
      ASSERT_NE(invalid, nullptr) << err.Message();
      EXPECT_EQ(invalid->reason, c.reason);
      EXPECT_TRUE(err.Message().ends_with(": " + c.reason)) << err.Message();
    }
  }
  // Five paths with three operations each, and not one request.
  EXPECT_TRUE(server.requests().empty());
  // A name of 255 bytes may be a file's; the server is asked, and its failure stays one.
  const Error asked = store->Read("/" + longest).error();
  EXPECT_EQ(StatusOf(asked), 500);
  EXPECT_FALSE(IsNotFound(asked));
  // The count is still for the whole test, so this single request is the one for the 255-byte
  // name.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(WebDavStoreAnswers, MultistatusThatIsNoFolderOrHasNoPropertiesFails) {
  const char* file = R"(<multistatus xmlns="DAV:"><response><href>/dav/a.md</href><propstat>
<prop><resourcetype/><getcontentlength>3</getcontentlength></prop>
<status>HTTP/1.1 200 OK</status></propstat></response></multistatus>)";
  // The 403 stands inside a 207 answer and applies only to the properties, so it must not be
  // reported as the status of the request.
  const char* forbidden = R"(<multistatus xmlns="DAV:"><response><href>/dav/a.md</href><propstat>
<prop/><status>HTTP/1.1 403 Forbidden</status></propstat></response></multistatus>)";
  struct Case {
    const char* body;
    bool readDir;
    std::string message;
    int status;
  };
  // ReadDir itself answers 405 when the 207 describes no folder, and its message then names
  // ReadDir instead of PROPFIND. Stat needs no folder, but it fails without a status when no
  // property is readable. For a body that is not a multistatus the message is left empty, and only
  // the error's type and its status of 0 are checked.
  const Case cases[] = {
      {file, true, "ReadDir /a.md/: 405", 405},
      {forbidden, true, "ReadDir /a.md/: 405", 405},
      {"<multistatus xmlns=\"DAV:\"/>", true, "ReadDir /a.md/: 405", 405},
      {forbidden, false, "PROPFIND a.md: the answer holds no readable properties", 0},
      {"<html>oops</html>", true, "", 0},
      {"<html>oops</html>", false, "", 0},
  };
  for (const auto& c : cases) {
    CannedServer server(207, c.body);
    auto store = StoreFor(server.origin() + "/dav", "pw");
    Error err = c.readDir ? store->ReadDir("a.md").error() : store->Stat("a.md").second;
    ASSERT_TRUE(err) << c.body;
    ASSERT_NE(dynamic_cast<const StoreError*>(err.get()), nullptr);
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    }
    EXPECT_EQ(StatusOf(err), c.status) << err.Message();
  }
}

}  // namespace
}  // namespace morgenfeld::filesystem
