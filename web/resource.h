// The built-in file set: the style sheet and its source, the font, the htmx script, the favicon
// and the robots file, compiled into the executable together with the brotli and gzip forms of
// the files worth compressing and an entity tag for every form. Every file also answers at a
// content-hashed address, which changes whenever its bytes do, so that it may be cached for good;
// the files only content mode links (the htmx preload extension) answer there alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"

namespace morgenfeld::web {

// The set answered at plain addresses: the root "." holds the folder "static", which holds css/,
// fonts/, js/, favicon.png and robots.txt; every folder's children are in byte order of their
// names. Built on first use; safe from many threads.
const platform::http::FileTree& Static();

// The folder "static" of Static() as a tree of its own (its root "." is that folder). When it
// cannot be made, logs the error and returns nothing.
std::optional<platform::http::FileTree> GetStaticFS();

// A file server over GetStaticFS() (see http::FileServer) that serves each file in the form the
// request asks for. A request whose URL path is that of a file ("/css/output.css") gets the form
// that encoding::Negotiate picks over its Accept-Encoding values among the file's forms: the
// bytes of that form, its "Etag", its Content-Length, and "Content-Encoding" on a 200 answer of
// an encoded form. A request with a Range header gets the original bytes with their own Etag,
// so that ranges and If-Range refer to them. If-None-Match is compared with the tag of the form
// picked. Every other path (folders, missing files, unclean paths) is answered by the plain file
// server, without an Etag. A set without that folder
// answers every path as a missing file. The handler is safe from many threads.
platform::http::Handler StaticFiles();

// The address to link a built-in file under in content mode: its plain address with 8 hex digits
// of the SHA-256 of its bytes before the extension ("/css/output.css" ->
// "/css/output.3f9a1c2e.css", "/js/preload.min.js" -> "/js/preload.min.<hash>.js"); `plainPath`
// itself when no built-in file has that plain address. The view stays valid for the process's
// life (or as long as `plainPath` when that is returned). Thread-safe.
std::string_view HashedAddress(std::string_view plainPath);

// Every hashed address of the set, in byte order: the routes HashedFiles() answers.
std::vector<std::string> HashedAddresses();

// A file server for the hashed addresses that answers each as StaticFiles() answers the plain
// one (the same bytes, forms, tags, ranges and conditional requests); every other path, folders
// included, gets 404 "404 page not found". The handler is safe from many threads.
platform::http::Handler HashedFiles();

}  // namespace morgenfeld::web
