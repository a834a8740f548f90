// A server's answer to one request, from a loopback listener inside the target. The first two
// bytes choose where the answer is cut in two sends, so the parse state kept between reads is
// exercised too. After the server closes, the exchange must end, and a body may only come from
// a status-200 answer and never be longer than the answer.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/http_connection.h"

namespace korvalume {
namespace {

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fuzz::Fail("no loopback listener");
    }
    port = ntohs(address.sin_port);
  }
};

void SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the client gave up on the answer; what it read is what counts
    data += sent;
    size -= static_cast<size_t>(sent);
  }
}

// Polls until the exchange ends; false when it has not after `polls` steps.
bool PollFor(HTTPConnection& connection, ByteBuffer& body, int polls) {
  for (int i = 0; i < polls; ++i) {
    if (connection.Receive(body)) return true;
    sched_yield();
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Listener listener;
  fuzz::Scratch();
  if (size < 2 || size > (size_t{1} << 20)) return -1;
  const size_t cut = (data[0] | (size_t{data[1]} << 8)) % (size - 1);
  const uint8_t* answer = data + 2;
  const size_t length = size - 2;

  HTTPConnection connection(false);
  connection.SetServer("127.0.0.1", listener.port, "/v");
  if (!connection.StartRequest("")) fuzz::Fail("request not started");
  const int server = accept(listener.fd, nullptr, nullptr);
  if (server < 0) fuzz::Fail("no connection accepted");
  // The request is read before answering: a socket closed with unread bytes resets the
  // connection, and the client would lose the answer with it.
  char request[4096];
  std::string seen;
  while (seen.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = recv(server, request, sizeof request, 0);
    if (got <= 0) fuzz::Fail("request not received");
    seen.append(request, static_cast<size_t>(got));
  }

  ByteBuffer body;
  SendAll(server, answer, cut);
  bool finished = PollFor(connection, body, 8);
  if (!finished) {
    SendAll(server, answer + cut, length - cut);
    shutdown(server, SHUT_WR);
    finished = PollFor(connection, body, 200000);
  }
  close(server);
  if (!finished) fuzz::Fail("the exchange did not end after the server closed");
  if (!body.empty() && connection.StatusCode() != 200) fuzz::Fail("a body from a status other than 200");
  if (body.size() > length) fuzz::Fail("a body longer than the answer");
  return 0;
}

}  // namespace korvalume
