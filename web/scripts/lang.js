// Keeps the document that of the page on show. An htmx swap brings in a page's content and its
// header, but never the html element's attributes nor the head, so the content names its
// language in data-lang and carries its title and metadata in a template, and this copies both
// over, then moves focus to the new page's heading. The markup asks for preloading in
// data-preload, which the preload extension does not read, so this names it as the extension does.
// It also brings in htmx and the preload extension (the addresses in its data-enhance) when the
// visitor first points, touches, scrolls or uses the keyboard: until then links are plain links.
(function () {
  var script = document.currentScript;
  var PAGE_META =
    'title, meta[name="description"], meta[name="robots"], link[rel="canonical"], ' +
    'link[rel="alternate"][hreflang], meta[property^="og:"]';

  // Replaces the page's metadata in the head with that of `source` (a template's content or a
  // parsed document's head), in its order, where the old one began.
  function adoptHead(source) {
    var fresh = source.querySelectorAll(PAGE_META);
    if (!fresh.length) return;
    var old = document.head.querySelectorAll(PAGE_META);
    var anchor = old.length ? old[0] : null;
    fresh.forEach(function (element) {
      document.head.insertBefore(document.importNode(element, true), anchor);
    });
    old.forEach(function (element) {
      element.remove();
    });
    var title = source.querySelector("title");
    if (title) document.title = title.textContent;
  }

  // A template of the head as it is now, so that a snapshot of the page taken for the history
  // brings its head back with it.
  function keepHead(content) {
    if (!content || content.querySelector("template[data-head]")) return;
    var template = document.createElement("template");
    template.setAttribute("data-head", "");
    document.head.querySelectorAll(PAGE_META).forEach(function (element) {
      template.content.appendChild(element.cloneNode(true));
    });
    content.prepend(template);
  }

  function adopt(root, focus) {
    var marked = root && root.querySelector("[data-lang]");
    if (!marked) return;
    document.documentElement.lang = marked.getAttribute("data-lang");
    var template = marked.querySelector("template[data-head]");
    if (template) adoptHead(template.content);
    var heading = focus && root.querySelector("h1");
    if (heading) heading.focus({ preventScroll: true });
  }

  function namePreload(root) {
    if (!root.querySelectorAll) return;
    var marked = Array.prototype.slice.call(root.querySelectorAll("[data-preload]"));
    if (root.matches("[data-preload]")) marked.push(root);
    marked.forEach(function (element) {
      element.setAttribute("preload", element.getAttribute("data-preload"));
    });
  }

  var preloading = false;

  document.addEventListener("htmx:beforeProcessNode", function (event) {
    if (preloading) namePreload(event.detail.elt);
  });

  // htmx sets itself up on the page as soon as it runs, before the extension is there; naming
  // the preload attributes only then changes the elements, so htmx takes them up once more,
  // this time with the extension.
  function extensionIn() {
    preloading = true;
    namePreload(document.body);
    window.htmx.process(document.body);
    document.documentElement.setAttribute("data-enhanced", "");
  }

  var INTENT = ["pointerover", "pointerdown", "touchstart", "focusin", "keydown", "scroll"];
  function enhance() {
    INTENT.forEach(function (type) {
      window.removeEventListener(type, enhance, true);
    });
    var sources = (script && script.getAttribute("data-enhance") || "").split(" ");
    sources.forEach(function (src, i) {
      if (!src) return;
      var element = document.createElement("script");
      element.src = src;
      // Run in order: the extension needs htmx.
      element.async = false;
      if (i === sources.length - 1) element.onload = extensionIn;
      document.head.appendChild(element);
    });
  }
  INTENT.forEach(function (type) {
    window.addEventListener(type, enhance, { capture: true, passive: true });
  });
  document.addEventListener("htmx:afterSwap", function (event) {
    adopt(event.detail.target, true);
  });
  document.addEventListener("htmx:historyRestore", function (event) {
    var main = document.querySelector("main");
    // A page that was not in the history cache comes whole from the server: its own head.
    if (event.detail && event.detail.serverResponse) {
      adoptHead(new DOMParser().parseFromString(event.detail.serverResponse, "text/html").head);
    }
    adopt(main, true);
    keepHead(main && main.querySelector("[data-lang]"));
  });
  keepHead(document.querySelector("main [data-lang]"));
})();
