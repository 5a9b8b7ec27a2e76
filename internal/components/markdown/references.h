// How the link and image addresses written in a page's Markdown map onto the site: addresses
// with a scheme are checked, relative ones are resolved lexically inside the store, never above
// its root.
#pragma once

#include <string>
#include <string_view>

namespace morgenfeld::markdown {

// What a link address turns into.
struct LinkTarget {
  enum class Kind {
    kKeep,   // written unchanged: an allowed scheme, another host, an anchor, a site address
    kInert,  // a refused scheme: replaced by the inert address
    kPage,   // a page of the site: the address comes from Links::page
    kDrop,   // nothing the site serves (a file, a path above the store's root): no link at all
  };
  Kind kind = Kind::kDrop;
  std::string page;    // kPage: the page folder's name, decoded; empty for the home page
  std::string suffix;  // kPage: the query and fragment as written ("#teil"), or empty
};

// What an image address turns into.
struct ImageTarget {
  enum class Kind {
    kKeep,   // an http(s) image of another host, written unchanged
    kStore,  // a file of the store: the markup comes from Links::image
    kDrop,   // nothing to show (a refused scheme, a path above the root, no file): the alt text
  };
  Kind kind = Kind::kDrop;
  std::string storePath;  // kStore: the file's path from the store's root ("/kueste/foto.jpg")
};

// Resolves the link address `url` of the page in store folder `folder` ("/kueste"). A single
// name without a file extension ("andere", "./andere", "andere/") names a sibling page folder;
// other relative paths resolve against the page folder and name a page when they end in a folder
// at the store's root ("../andere/"). A path from the root ("/andere") names a page the same way
// and is otherwise kept as a site address. A link to a draft (a folder whose name begins with
// "." or "_") is dropped. Thread-safe.
LinkTarget ResolveLink(std::string_view url, std::string_view folder);

// Resolves the image address `url` of the page in store folder `folder`: a relative path against
// the folder, a path from the root as it is; query and fragment are ignored. An image inside a
// draft's folder is dropped. Thread-safe.
ImageTarget ResolveImage(std::string_view url, std::string_view folder);

}  // namespace morgenfeld::markdown
