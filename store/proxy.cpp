#include "store/proxy.h"

#include <cstdlib>
#include <vector>

#include "store/download.h"
#include "sorvat_text.h"

namespace sorvat::store {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}


std::optional<std::string> usable_var(const std::string &name) {
  const char *v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!text::valid_utf8(s) || trim(s).empty()) return std::nullopt;
  return std::string(s);
}

std::optional<uint16_t> port_number(std::string_view s) {
  if (s.size() > 5) return std::nullopt;
  std::optional<uint64_t> n = text::parse_u64(s);
  if (!n || *n > 65535) return std::nullopt;
  return uint16_t(*n);
}

// Whether NO_PROXY exempts the host (lower case, without its port).
bool exempt(std::string_view host, std::string_view no_proxy) {
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string_view entry = no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    entry = trim(entry);
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    std::string e = text::ascii_lower(entry);
    if (e == "*") return true;
    if (!e.empty()) {
      if (host == e) return true;
      if (host.size() > e.size() && host.substr(host.size() - e.size()) == e && host[host.size() - e.size() - 1] == '.')
        return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> proxy_env_var(std::string_view name) {
  std::string n(name);
  if (auto v = usable_var(n)) return v;
  std::string l = text::ascii_lower(n);
  if (l != n) return usable_var(l);
  return std::nullopt;
}

std::optional<Proxy> parse_proxy(std::string_view value) {
  std::string_view v = trim(value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  std::string scheme = "http";
  if (size_t at = v.find("://"); at != std::string_view::npos) {
    scheme = text::ascii_lower(v.substr(0, at));
    v.remove_prefix(at + 3);
  }
  Proxy p;
  uint16_t default_port = 1080;
  if (scheme == "http") {
    p.kind = Proxy::Kind::http;
    default_port = 80;
  } else if (scheme == "socks4") {
    p.kind = Proxy::Kind::socks4;
  } else if (scheme == "socks4a") {
    p.kind = Proxy::Kind::socks4a;
  } else if (scheme == "socks" || scheme == "socks5") {
    p.kind = Proxy::Kind::socks5;
  } else {
    return std::nullopt;
  }
  if (size_t at = v.rfind('@'); at != std::string_view::npos) {
    std::string_view login = v.substr(0, at);
    size_t colon = login.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    p.user = std::string(login.substr(0, colon));
    p.password = std::string(login.substr(colon + 1));
    v.remove_prefix(at + 1);
  }
  // The port follows the last colon, except inside a bracketed IPv6 address.
  std::string_view host = v, port;
  size_t colon = v.rfind(':');
  size_t bracket = v.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  if (host.empty() || host.find('/') != std::string_view::npos) return std::nullopt;
  p.host = std::string(host);
  p.port = port_number(port).value_or(default_port);
  return p;
}

std::optional<Proxy> proxy_from_env(std::string_view url) {
  auto value = proxy_env_var(url.starts_with("http://") ? "HTTP_PROXY" : "HTTPS_PROXY");
  if (!value) value = proxy_env_var("ALL_PROXY");
  if (!value) return std::nullopt;
  std::string host = url_host(url);
  host = text::ascii_lower(std::string_view(host).substr(0, host.find(':')));
  if (auto no_proxy = proxy_env_var("NO_PROXY"); no_proxy && exempt(host, *no_proxy)) return std::nullopt;
  return parse_proxy(*value);
}

}  // namespace sorvat::store
