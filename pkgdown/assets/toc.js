/* The sidebar's "On this page": pkgdown.js calls Toc.init() with the sidebar
 * (#toc) and the page's headings. This fills it with links to those headings,
 * in the markup that Bootstrap's scrollspy and pkgdown's styles expect:
 *
 *   <ul class="nav nav-pills flex-column">
 *     <li class="nav-item"><a class="nav-link" href="#id">Heading</a>
 *       <ul class="nav nav-pills flex-column"> ...subheadings... </ul></li>
 *
 * The top level is the highest heading level on the page; the level below
 * it nests under the heading before it, and deeper levels are left out.
 * A heading marked data-toc-skip stays out; data-toc-text replaces its text.
 * Headings without an id get one made from their text.
 */
(function () {
  "use strict";

  function headingLevel(el) {
    return parseInt(el.tagName.charAt(1), 10);
  }

  function uniqueId(text) {
    var base = text.toLowerCase().trim()
      .replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "section";
    var id = base;
    for (var i = 1; document.getElementById(id); i++) id = base + "-" + i;
    return id;
  }

  function newList() {
    var ul = document.createElement("ul");
    ul.className = "nav nav-pills flex-column";
    return ul;
  }

  function newItem(heading) {
    var text = heading.getAttribute("data-toc-text") || heading.textContent.trim();
    if (!heading.id) heading.id = uniqueId(text);
    var li = document.createElement("li");
    li.className = "nav-item";
    var a = document.createElement("a");
    a.className = "nav-link";
    a.href = "#" + heading.id;
    a.textContent = text;
    li.appendChild(a);
    return li;
  }

  window.Toc = {
    init: function (opts) {
      var nav = opts.$nav && opts.$nav[0];
      if (!nav) return;
      var headings = Array.prototype.filter.call(opts.$scope.toArray(), function (h) {
        return !h.hasAttribute("data-toc-skip");
      });
      if (!headings.length) return;
      var top = Math.min.apply(null, headings.map(headingLevel));
      var list = newList();
      var parent = null;
      headings.forEach(function (h) {
        var level = headingLevel(h);
        if (level === top || (level === top + 1 && !parent)) {
          parent = newItem(h);
          list.appendChild(parent);
        } else if (level === top + 1) {
          var sub = parent.querySelector("ul");
          if (!sub) parent.appendChild(sub = newList());
          sub.appendChild(newItem(h));
        }
      });
      nav.appendChild(list);
    }
  };
})();
