// Keeps the document's language that of the page on show. An htmx swap brings in a page's
// content, its title and its header, but never the attributes of the html element, so the
// content names its language in data-lang and this copies it over.
(function () {
  function adopt(root) {
    var marked = root && root.querySelector("[data-lang]");
    if (marked) document.documentElement.lang = marked.getAttribute("data-lang");
  }
  document.addEventListener("htmx:afterSwap", function (event) {
    adopt(event.detail.target);
  });
  document.addEventListener("htmx:historyRestore", function () {
    adopt(document.querySelector("main"));
  });
})();
