# Opens every page of the built site in headless Chromium through
# chromedriver and fails on a page that does not load, a link or image inside
# the site that leads nowhere (a missing page, file or anchor), a script,
# style or image loaded from outside the site, a page whose scripts did not
# run or whose math was left untypeset, or an error in the page's console.
# Writes full-page screenshots of a few pages into SHOT_DIR.
#   Rscript scripts/site-check.R SITE_DIR SITE_URL DRIVER_URL SHOT_DIR
args <- commandArgs(TRUE)
site <- normalizePath(args[1])
site_url <- args[2]
driver <- args[3]
shots <- args[4]
# The pages photographed: the home page, the reference index, and a
# reference page whose examples draw plots.
shot_pages <- c(index = "index.html", `reference-index` = "reference/index.html",
                `reference-predict` = "reference/predict.velbrook.html")
search_term <- "kernel"

json <- function(x) jsonlite::toJSON(x, auto_unbox = TRUE, null = "null")
call_driver <- function(method, path, body = NULL) {
  r <- httr::VERB(method, paste0(driver, path),
                  body = if (!is.null(body)) json(body), httr::content_type_json(),
                  httr::timeout(120))
  out <- jsonlite::fromJSON(httr::content(r, "text", encoding = "UTF-8"), simplifyVector = FALSE)
  if (httr::status_code(r) >= 400)
    stop(sprintf("chromedriver %s %s: %s", method, path, out$value$message), call. = FALSE)
  out$value
}

# The server and the driver take a moment to start.
for (i in seq_len(100)) {
  up <- tryCatch(httr::status_code(httr::GET(paste0(driver, "/status"))) == 200 &&
                   httr::status_code(httr::GET(site_url)) == 200,
                 error = function(e) FALSE)
  if (up) break
  Sys.sleep(0.2)
}
if (!up) stop("the page server or chromedriver did not start", call. = FALSE)

# The site's pages; vendor/ holds the libraries the pages load, not pages.
pages <- sort(list.files(site, pattern = "[.]html$", recursive = TRUE))
pages <- pages[!startsWith(pages, "vendor/")]
problems <- character()
note <- function(page, what) problems <<- c(problems, sprintf("%s: %s", page, what))

# --- From the pages' own markup -------------------------------------------
# Every relative link, image, script and style must lead to a file of the
# site, and a link's #anchor to an id on its page. Links out of the site are
# counted, not followed (there is no network here); but what a page loads
# (scripts, styles, images, icons) must come from the site itself.
docs <- lapply(setNames(pages, pages), function(p) xml2::read_html(file.path(site, p)))
ids <- lapply(docs, function(d) c(xml2::xml_attr(xml2::xml_find_all(d, "//*[@id]"), "id"),
                                  xml2::xml_attr(xml2::xml_find_all(d, "//a[@name]"), "name")))
attrs <- function(doc, xpath, attr) xml2::xml_attr(xml2::xml_find_all(doc, xpath), attr)
# The site's file that a relative address on a page names ("" for the
# site's root, NA above it); a folder stands for its index.html.
resolve <- function(page, path) {
  parts <- c(if (!startsWith(path, "/")) head(strsplit(page, "/")[[1]], -1),
             strsplit(path, "/")[[1]])
  out <- character()
  for (p in parts) {
    if (p %in% c("", ".")) next
    if (p == "..") {
      if (!length(out)) return(NA_character_)
      out <- head(out, -1)
    } else out <- c(out, p)
  }
  target <- paste(out, collapse = "/")
  if (dir.exists(file.path(site, target))) target <- sub("^/", "", paste0(target, "/index.html"))
  target
}
offsite <- function(t) grepl("^[a-zA-Z][a-zA-Z0-9+.-]*:", t) || startsWith(t, "//")
redirects <- character()
external <- 0L
for (page in pages) {
  doc <- docs[[page]]
  loads <- c(attrs(doc, "//img[@src]", "src"), attrs(doc, "//script[@src]", "src"),
             attrs(doc, "//iframe[@src]", "src"), attrs(doc, "//source[@src]", "src"),
             attrs(doc, paste0("//link[@href and not(contains(' canonical alternate author license ',",
                               " concat(' ', @rel, ' ')))]"), "href"))
  refresh <- attrs(doc, "//meta[translate(@http-equiv, 'REFSH', 'refsh') = 'refresh']", "content")
  refresh <- sub("^[^;]*;\\s*url=", "", refresh[grepl("url=", refresh, ignore.case = TRUE)],
                 ignore.case = TRUE)
  if (length(refresh)) redirects[page] <- refresh[1]
  links <- c(attrs(doc, "//a[@href]", "href"), attrs(doc, "//link[@href]", "href"), refresh)
  for (t in unique(loads)) {
    if (startsWith(t, "data:")) next
    if (offsite(t)) note(page, sprintf("loads %s from outside the site", t))
  }
  for (t in unique(c(links, loads))) {
    if (offsite(t)) {
      if (grepl("^(https?|mailto):", t) || startsWith(t, "//")) external <- external + 1L
      else if (!startsWith(t, "data:") && !startsWith(t, "javascript:"))
        note(page, sprintf("link or image to %s is outside the web site", t))
      next
    }
    path <- utils::URLdecode(sub("[?#].*$", "", t))
    anchor <- if (grepl("#", t)) utils::URLdecode(sub("^[^#]*#", "", t)) else ""
    target <- if (nzchar(path)) resolve(page, path) else page
    if (is.na(target) || !file.exists(file.path(site, target))) {
      note(page, sprintf("link or image to %s leads nowhere", t))
    } else if (nzchar(anchor) && grepl("[.]html$", target) &&
               !anchor %in% ids[[target]]) {
      note(page, sprintf("link to %s: %s has no #%s", t, target, anchor))
    }
  }
}

# --- In the browser ---------------------------------------------------------
# Chromium resolves no name but loopback's, so a page that would fetch
# anything from outside the site fails here even on a machine with a network.
session <- call_driver("POST", "/session", list(capabilities = list(alwaysMatch = list(
  browserName = "chrome",
  timeouts = list(script = 30000, pageLoad = 60000),
  `goog:chromeOptions` = list(binary = "/usr/bin/chromium",
                              args = list("--headless", "--no-sandbox", "--disable-gpu",
                                          "--disable-dev-shm-usage", "--window-size=1280,1000",
                                          "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")),
  `goog:loggingPrefs` = list(browser = "ALL")))))
id <- session$sessionId
script <- function(code, ...) call_driver("POST", sprintf("/session/%s/execute/sync", id),
                                          list(script = code, args = list(...)))
async <- function(code) call_driver("POST", sprintf("/session/%s/execute/async", id),
                                    list(script = code, args = list()))
console <- function(page) {
  logs <- call_driver("POST", sprintf("/session/%s/se/log", id), list(type = "browser"))
  for (l in logs)
    if (identical(l$level, "SEVERE")) note(page, sprintf("console: %s", l$message))
}
full_shot <- function(file) {
  size <- script("var e = document.documentElement; return [e.scrollWidth, e.scrollHeight];")
  png <- call_driver("POST", sprintf("/session/%s/goog/cdp/execute", id), list(
    cmd = "Page.captureScreenshot",
    params = list(captureBeyondViewport = TRUE,
                  clip = list(x = 0, y = 0, width = size[[1]], height = size[[2]], scale = 1))))
  writeBin(jsonlite::base64_dec(png$data), file)
}
dir.create(shots, showWarnings = FALSE, recursive = TRUE)
written <- character()

# Ending the session closes the browser, whatever happens on the way.
tryCatch({
  for (page in pages) {
    url <- paste0(site_url, "/", page)
    call_driver("POST", sprintf("/session/%s/url", id), list(url = url))
    if (!is.na(redirects[page])) {
      # A page that sends the reader on: it must arrive, and the page it
      # arrives at is checked here too.
      want <- paste0(site_url, "/", resolve(page, redirects[[page]]))
      for (i in seq_len(50)) {
        here <- call_driver("GET", sprintf("/session/%s/url", id))
        if (identical(here, want)) break
        Sys.sleep(0.1)
      }
      if (!identical(here, want)) note(page, sprintf("sent the browser to %s, not %s", here, want))
    }
    state <- script("return document.readyState;")
    if (!identical(state, "complete")) note(page, sprintf("did not load (%s)", state))
    title <- script("return document.title;")
    if (!nzchar(title)) note(page, "has no title")
    # MathJax typesets after the page has loaded: wait for it to finish.
    mathjax <- async(paste(
      "var done = arguments[arguments.length - 1];",
      "if (!window.MathJax || !MathJax.Hub) { done('none'); return; }",
      "MathJax.Hub.Queue(function () { done('done'); });"))
    # Math that MathJax did not typeset still shows its delimiters in the text
    # (outside code, which it leaves alone on purpose).
    raw_math <- script(paste(
      "var w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT), n, out = [];",
      "while ((n = w.nextNode()))",
      "  if (/\\\\\\(|\\\\\\[/.test(n.nodeValue) && !n.parentElement.closest('pre, code, script, style'))",
      "    out.push(n.nodeValue.replace(/\\s+/g, ' ').trim().slice(0, 60));",
      "return out;"))
    for (m in unlist(raw_math)) note(page, sprintf("math left untypeset: %s", m))
    if (length(raw_math) && identical(mathjax, "none")) note(page, "MathJax did not load")
    errors <- script(paste(
      "return Array.from(document.querySelectorAll('.MathJax_Error, merror, .merror'))",
      ".map(function (e) { return e.textContent.slice(0, 60); });"))
    for (e in unlist(errors)) note(page, sprintf("MathJax error: %s", e))
    broken <- unlist(script(paste(
      "return Array.from(document.images)",
      ".filter(function (i) { return !i.complete || i.naturalWidth === 0; })",
      ".map(function (i) { return i.src || '(no src)'; });")))
    for (b in broken) note(page, sprintf("image %s does not show", b))
    # pkgdown.js and what it starts ran: the navbar hides on scrolling
    # (headroom), the sidebar lists the page's headings (toc.js), code has
    # copy buttons (clipboard.js).
    ran <- script(paste(
      "var nav = document.querySelector('nav.navbar');",
      "var toc = document.querySelector('#toc');",
      "return {",
      "  headroom: !nav || nav.classList.contains('headroom'),",
      "  toc: !toc || !document.querySelector('main h2:not([data-toc-skip])') ||",
      "       toc.querySelectorAll('a.nav-link').length > 0,",
      "  copy: document.querySelectorAll('div.sourceCode').length ===",
      "        document.querySelectorAll('div.sourceCode > .btn-copy-ex').length",
      "};"))
    if (!isTRUE(ran$headroom)) note(page, "pkgdown.js did not run (the navbar has no headroom)")
    if (!isTRUE(ran$toc)) note(page, "the sidebar's table of contents is empty")
    if (!isTRUE(ran$copy)) note(page, "code blocks have no copy button")
    if (page %in% shot_pages) {
      file <- file.path(shots, paste0(names(shot_pages)[shot_pages == page], ".png"))
      full_shot(file)
      written <- c(written, file)
    }
    console(page)
  }

  # The search box: typing a word shows matches from the site's index
  # (search.json through fuse.js and autocomplete.js).
  invisible(call_driver("POST", sprintf("/session/%s/url", id), list(url = paste0(site_url, "/index.html"))))
  box <- call_driver("POST", sprintf("/session/%s/element", id),
                     list(using = "css selector", value = "#search-input"))[[1]]
  invisible(call_driver("POST", sprintf("/session/%s/element/%s/click", id, box), setNames(list(), character())))
  Sys.sleep(0.5)
  invisible(call_driver("POST", sprintf("/session/%s/element/%s/value", id, box), list(text = search_term)))
  found <- 0L
  for (i in seq_len(50)) {
    found <- script("return document.querySelectorAll('.aa-suggestion').length;")
    if (found > 0) break
    Sys.sleep(0.1)
  }
  if (found == 0) note("index.html", sprintf("the search box shows nothing for \"%s\"", search_term))
  console("index.html (search)")
}, finally = try(call_driver("DELETE", paste0("/session/", id)), silent = TRUE))

cat(sprintf("%d pages opened; %d links out of the site counted, not followed; search for \"%s\": %d matches shown\n",
            length(pages), external, search_term, found))
cat(sprintf("screenshots: %s\n", paste(written, collapse = ", ")))
if (length(problems)) {
  cat(problems, sep = "\n")
  stop(sprintf("%d problem(s) on the site", length(problems)), call. = FALSE)
}
cat("every page loads, with no broken link or image, nothing from outside the site and no console error\n")
