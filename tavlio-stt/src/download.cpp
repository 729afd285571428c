#include "download.h"

#include "fileio.h"
#include "numbers.h"
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace tavlio_stt {

namespace {

constexpr size_t read_buffer_size = 65536;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The proxy for an address from the usual variables, lower case first. The
// client itself ignores the upper-case HTTP_PROXY, so all are read here.
std::optional<std::string> proxy_for(const std::string& address) {
  const bool https = address.rfind("https://", 0) == 0;
  const char* names_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  const char* names_http[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : https ? names_https : names_http)
    if (auto v = env_value(name)) return v;
  return std::nullopt;
}

struct Transfer {
  std::filesystem::path destination;
  // Under a fresh random name beside the destination, made exclusively, so
  // that nothing planted in the model folder is ever written through.
  std::optional<base::NewFile> made;
  FILE* file = nullptr;
  std::optional<base::Error> file_error;
  uint64_t expected = 0;
  uint64_t received = 0;
  uint64_t mark = 0;
  float start = 0, end = 0;

  bool open() {
    if (file) return true;
    auto created = base::NewFile::create(destination, base::Creation::Replace, ".part");
    if (!created) {
      file_error = std::move(created.error());
      return false;
    }
    made = std::move(*created);
    const int fd = ::fcntl(made->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) file = ::fdopen(fd, "wb");
    if (!file) {
      file_error = base::Error(base::os_error(errno));
      if (fd >= 0) ::close(fd);
    }
    return file != nullptr;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A new status line (a redirect was followed) starts a new set of headers.
  if (line.rfind("HTTP/", 0) == 0) t->expected = 0;
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (name == "content-length") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      t->expected = parse_content_length(value);
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->open()) return 0;
  if (n && std::fwrite(data, 1, n, t->file) != n) {
    t->file_error = base::Error(base::os_error(errno));
    return 0;
  }
  t->received += n;
  if (t->expected > 0 && t->received - t->mark > t->expected / 200) {
    const float fraction = float(t->received) / float(t->expected);
    write_progress(std::clamp(t->start + (t->end - t->start) * fraction, 0.0f, 1.0f));
    t->mark = t->received;
  }
  return n;
}

} // namespace

uint64_t parse_content_length(std::string_view value) {
  // Digits only: the header has no sign.
  if (value.empty() || value.front() == '+') return 0;
  return base::parse_decimal<uint64_t>(value).value_or(0);
}

base::Status download_model_file(const std::string& source, const std::filesystem::path& destination,
                                 float progress_start, float progress_end) {
  std::error_code ec;
  if (std::filesystem::symlink_status(destination, ec).type() != std::filesystem::file_type::not_found && !ec)
    return {};

  Transfer t;
  t.destination = destination;
  t.start = progress_start;
  t.end = progress_end;

  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return base::fail(
        base::Error("cannot start the HTTP client").context(fmt::format("download {}", source)));
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, source.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(read_buffer_size));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const std::optional<std::string> proxy = proxy_for(source);
  if (proxy) curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
  std::optional<std::string> no_proxy = env_value("no_proxy");
  if (!no_proxy) no_proxy = env_value("NO_PROXY");
  if (no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy->c_str());

  const CURLcode code = curl_easy_perform(c);
  auto close_file = [&]() -> base::Status {
    if (!t.file) return {};
    FILE* f = t.file;
    t.file = nullptr;
    if (std::fflush(f) != 0 || std::ferror(f)) {
      const int err = errno;
      std::fclose(f);
      return base::fail(base::os_error(err));
    }
    if (std::fclose(f) != 0) return base::fail(base::os_error(errno));
    return {};
  };
  if (t.file_error) {
    (void)close_file();
    return base::fail(*t.file_error);
  }
  const bool body_started = t.file != nullptr;
  if (code != CURLE_OK) {
    (void)close_file();
    // A body cut off before its stated length is a short download, not a
    // failed request.
    if (body_started && t.expected > 0 && t.received != t.expected)
      return base::failf("download of {} stopped early", source);
    std::string cause = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return base::fail(base::Error(cause).context(fmt::format("download {}", source)));
  }
  if (!t.open()) return base::fail(*t.file_error); // an empty body
  TRY_STATUS(close_file());
  if (t.expected > 0 && t.received != t.expected) return base::failf("download of {} stopped early", source);
  // Replaces a file of that name if one has appeared meanwhile.
  return t.made->commit(base::Durability::Synced);
}

} // namespace tavlio_stt
