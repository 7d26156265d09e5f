// Requests to a Server over real unix sockets: each request is one socket pair whose
// service end is handled by Handle (the system socket's own connection handler) on a task
// of its own, with the peer uid the test names. The client end stays with the test, which
// may read the reply, keep the connection open while the operation waits, or leave.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/base64.h"
#include "pkg/base/fd.h"
#include "pkg/base/json.h"
#include "pkg/base/taskgroup.h"
#include "pkg/hostsys/server.h"
#include "pkg/hostsys/socket.h"

namespace mossgate::hostsys::testing {

// The "auth" member of a request: 32 bytes, standard base64.
inline std::string authMember() {
  return R"(,"auth":")" + base::encodeBase64(std::string(32, '\x07'), base::Base64::Std) + "\"";
}

class Wire {
 public:
  // A development build (peers are checked by uid only) over d, whose PeerUID is replaced.
  explicit Wire(Deps d) {
    d.DevBuild = true;
    d.PeerUID = [this](int fd) -> std::expected<std::int64_t, std::string> {
      std::lock_guard lk(mu_);
      if (auto it = uids_.find(fd); it != uids_.end()) return it->second;
      return std::unexpected(std::string("unknown peer"));
    };
    auto s = Server::New(std::move(d));
    EXPECT_TRUE(s) << s.error();
    if (s) srv_ = std::move(*s);
  }
  ~Wire() { tasks_.Wait(); }  // before the Server goes
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  Server& server() { return *srv_; }

  // Sends line and a newline as uid; returns the client's end.
  base::OwnedFd send(std::int64_t uid, std::string_view line) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::OwnedFd client(sv[0]);
    auto service = std::make_shared<base::OwnedFd>(sv[1]);
    {
      std::lock_guard lk(mu_);
      uids_[sv[1]] = uid;
    }
    tasks_.Go([this, service] { Handle(*srv_, std::move(*service)); });
    const std::string bytes = std::string(line) + "\n";
    EXPECT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return client;
  }

  // Reads to the end of stream (the handler closes after its one reply line).
  static std::string reply(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return out + "<timeout>";
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string ask(std::int64_t uid, std::string_view line) {
    auto c = send(uid, line);
    return reply(c.get());
  }
  // ask, with the reply line decoded ({} when it is no JSON object).
  base::Json askJSON(std::int64_t uid, std::string_view line) { return decode(ask(uid, line)); }

  static base::Json decode(std::string_view replyLine) {
    auto j = base::parseJSON(replyLine);
    EXPECT_TRUE(j && j->is_object()) << replyLine;
    return j && j->is_object() ? *j : base::Json::object();
  }

 private:
  std::mutex mu_;
  std::map<int, std::int64_t> uids_;
  std::unique_ptr<Server> srv_;
  base::TaskGroup tasks_;
};

// The "error" and "message" of a reply, as one text for comparisons ("ok" when ok).
inline std::string outcome(const base::Json& r) {
  if (r.value("ok", false)) return "ok";
  return r.value("error", std::string()) + ": " + r.value("message", std::string());
}

}  // namespace mossgate::hostsys::testing
