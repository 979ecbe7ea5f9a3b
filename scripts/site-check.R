# Opens every page of the built site in headless Chromium through
# chromedriver and fails on a page that does not load, a link or image inside
# the site that leads nowhere, or an error in the page's console.
#   Rscript scripts/site-check.R SITE_DIR SITE_URL DRIVER_URL SCREENSHOT.png
args <- commandArgs(TRUE)
site <- normalizePath(args[1])
site_url <- args[2]
driver <- args[3]
shot <- args[4]

json <- function(x) jsonlite::toJSON(x, auto_unbox = TRUE, null = "null")
call_driver <- function(method, path, body = NULL) {
  r <- httr::VERB(method, paste0(driver, path),
                  body = if (!is.null(body)) json(body), httr::content_type_json(),
                  httr::timeout(60))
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

pages <- sort(list.files(site, pattern = "[.]html$", recursive = TRUE))
problems <- character()
note <- function(page, what) problems <<- c(problems, sprintf("%s: %s", page, what))

# Links and images inside the site, from the pages' own markup: every
# relative target must exist. Links out of the site are counted, not
# followed (there is no network here).
external <- 0L
for (page in pages) {
  doc <- xml2::read_html(file.path(site, page))
  targets <- c(xml2::xml_attr(xml2::xml_find_all(doc, "//a[@href]"), "href"),
               xml2::xml_attr(xml2::xml_find_all(doc, "//img[@src]"), "src"),
               xml2::xml_attr(xml2::xml_find_all(doc, "//script[@src]"), "src"),
               xml2::xml_attr(xml2::xml_find_all(doc, "//link[@href]"), "href"))
  for (t in unique(targets)) {
    if (grepl("^(https?:|mailto:|javascript:|data:)", t) || grepl("^//", t)) {
      external <- external + 1L
      next
    }
    path <- sub("[?#].*$", "", t)
    if (!nzchar(path)) next
    file <- if (startsWith(path, "/")) file.path(site, path) else file.path(dirname(file.path(site, page)), path)
    file <- utils::URLdecode(file)
    if (dir.exists(file)) file <- file.path(file, "index.html")
    if (!file.exists(file)) note(page, sprintf("link or image to %s leads nowhere", t))
  }
}

session <- call_driver("POST", "/session", list(capabilities = list(alwaysMatch = list(
  browserName = "chrome",
  `goog:chromeOptions` = list(binary = "/usr/bin/chromium",
                              args = list("--headless", "--no-sandbox", "--disable-gpu",
                                          "--disable-dev-shm-usage", "--window-size=1280,1600")),
  `goog:loggingPrefs` = list(browser = "ALL")))))
id <- session$sessionId
on.exit(try(call_driver("DELETE", paste0("/session/", id)), silent = TRUE))
script <- function(code) call_driver("POST", sprintf("/session/%s/execute/sync", id),
                                     list(script = code, args = list()))
for (page in pages) {
  call_driver("POST", sprintf("/session/%s/url", id), list(url = paste0(site_url, "/", page)))
  state <- script("return document.readyState;")
  if (!identical(state, "complete")) note(page, sprintf("did not load (%s)", state))
  title <- script("return document.title;")
  if (!nzchar(title)) note(page, "has no title")
  broken <- unlist(script(paste(
    "return Array.from(document.images)",
    ".filter(function (i) { return !i.complete || i.naturalWidth === 0; })",
    ".map(function (i) { return i.src; });")))
  for (b in broken) note(page, sprintf("image %s does not show", b))
  logs <- call_driver("POST", sprintf("/session/%s/se/log", id), list(type = "browser"))
  for (l in logs)
    if (identical(l$level, "SEVERE")) note(page, sprintf("console: %s", l$message))
  if (identical(page, "index.html")) {
    png <- call_driver("GET", sprintf("/session/%s/screenshot", id))
    writeBin(jsonlite::base64_dec(png), shot)
  }
}
cat(sprintf("%d pages opened; %d links out of the site counted, not followed\n",
            length(pages), external))
if (length(problems)) {
  cat(problems, sep = "\n")
  stop(sprintf("%d problem(s) on the site", length(problems)), call. = FALSE)
}
cat(sprintf("every page loads, with no broken link or image and no console error (screenshot: %s)\n",
            shot))
