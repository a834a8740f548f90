// HTTPConnection: request text, socket handling and incremental response parsing.
#include "net/http_connection.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "framework/ascii.h"
#include "framework/log.h"
#include "platform/clock.h"

namespace korvalume {

namespace {

constexpr const char* kNet = "net";
// The most a body held in memory may have; one that goes to a sink is bounded by its limit and,
// far above any packet, by kMaxStreamed.
constexpr int64_t kMaxLength = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxStreamed = int64_t{1} << 40;
constexpr size_t kMaxReservedBytes = size_t{256} << 20;
// A chunk-size line is a handful of hex digits and perhaps an extension; far longer is abuse.
constexpr size_t kMaxChunkLine = 1024;
// How long one wait of a lookup or connect lasts before the stop flag is looked at again.
constexpr uint32_t kConnectSliceMs = 10;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t'; }

bool HasControlBreaks(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string HostWithPort(const std::string& host, int32_t port) {
  return port == 80 ? host : host + ":" + std::to_string(port);
}

bool StartsWith(const uint8_t* line, size_t length, std::string_view prefix) {
  return length >= prefix.size() && std::equal(prefix.begin(), prefix.end(), line);
}

// "HTTP/" digit "." digit, a space, three digits, then the end or a space and the reason.
int32_t StatusFromLine(const uint8_t* line, size_t length) {
  if (length < 12 || !StartsWith(line, length, "HTTP/")) return 0;
  if (!IsDigit(line[5]) || line[6] != '.' || !IsDigit(line[7]) || line[8] != ' ') return 0;
  if (!IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11])) return 0;
  if (length > 12 && line[12] != ' ') return 0;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// The value of a Content-Length line after its "Content-Length: " prefix: digits, optionally
// surrounded by blanks, at most `most`. -1 for anything else.
int64_t ContentLengthValue(const uint8_t* value, size_t length, int64_t most) {
  size_t i = 0;
  while (i < length && IsBlank(value[i])) ++i;
  size_t digits = 0;
  int64_t result = 0;
  while (i < length && IsDigit(value[i])) {
    result = result * 10 + (value[i] - '0');
    if (result > most) return -1;
    ++i;
    ++digits;
  }
  while (i < length && IsBlank(value[i])) ++i;
  if (digits == 0 || i != length) return -1;
  return result;
}

enum class LineScan { Incomplete, Complete, Malformed };

// One chunk-size line at `pos`: hex digits, optional blanks, optional ";" extension, CR LF.
LineScan ScanChunkSize(const ByteBuffer& data, size_t pos, int64_t& size, size_t& dataStart,
                       int64_t most = kMaxLength) {
  size = 0;
  size_t i = pos;
  size_t digits = 0;
  for (; i < data.size() && HexDigitValue(data[i]) >= 0; ++i, ++digits) {
    size = size * 16 + HexDigitValue(data[i]);
    if (size > most) return LineScan::Malformed;
  }
  if (i == data.size()) return i - pos > kMaxChunkLine ? LineScan::Malformed : LineScan::Incomplete;
  if (digits == 0) return LineScan::Malformed;
  while (i < data.size() && IsBlank(data[i])) ++i;
  if (i < data.size() && data[i] == ';') {
    while (i < data.size() && data[i] != '\r' && data[i] != '\n' && data[i] != 0) ++i;
  }
  if (i - pos > kMaxChunkLine) return LineScan::Malformed;
  if (i == data.size()) return LineScan::Incomplete;
  if (data[i] != '\r') return LineScan::Malformed;
  if (i + 1 == data.size()) return LineScan::Incomplete;
  if (data[i + 1] != '\n') return LineScan::Malformed;
  dataStart = i + 2;
  return LineScan::Complete;
}

}  // namespace

void HTTPConnection::SetServer(const std::string& host, int32_t port, const std::string& path) {
  host_ = host;
  port_ = port;
  path_ = path;
  proxyHost_.clear();
  proxyPort_ = 0;
}

void HTTPConnection::SetProxy(const std::string& proxyHost, int32_t proxyPort) {
  proxyHost_ = proxyHost;
  proxyPort_ = proxyPort;
}

HTTPConnection::HTTPConnection(bool keepOpen) : keepOpen_(keepOpen) {}

HTTPConnection::~HTTPConnection() { SocketClose(); }

std::string HTTPConnection::RequestText(const std::string& postData) const {
  // A configured proxy fixes the absolute form even after falling back to a direct
  // connection; servers behind such setups expect it either way.
  std::string target = proxyHost_.empty() ? path_ : "http://" + HostWithPort(host_, port_) + path_;
  std::string text;
  if (postData.empty()) {
    text = "GET " + target + " HTTP/1.0\r\nHost: " + HostWithPort(host_, port_) + "\r\n\r\n";
    return text;
  }
  text = "POST " + target + (keepOpen_ ? " HTTP/1.1\r\nHost: " : " HTTP/1.0\r\nHost: ");
  text += HostWithPort(host_, port_);
  text += "\r\n";
  text += "Content-Type: application/x-www-form-urlencoded\r\n";
  text += "Content-Length: " + std::to_string(postData.size());
  text += "\r\n\r\n";
  text += postData;
  return text;
}

bool HTTPConnection::StartRequest(const std::string& postData) {
  if (state_ == ConnectionState::Sent) return false;
  refusal_ = Refusal::None;
  // A line break in any of these would split the request line and let the text add headers.
  if (HasControlBreaks(host_) || HasControlBreaks(path_) || HasControlBreaks(proxyHost_)) {
    LogTo(kNet, kLogError, "HTTPConnection::StartRequest: Error, line break in host or path");
    state_ = ConnectionState::Failed;
    return false;
  }
  if (state_ != ConnectionState::Open) {
    bool opened = SocketOpen(true);
    if (!opened && proxyFailed_ && !Stopped()) opened = SocketOpen(false);
    if (!opened) {
      state_ = ConnectionState::Failed;
      return false;
    }
    state_ = ConnectionState::Open;
  }
  ResetResponse();
  sinkRefused_ = false;
  status_ = 0;
  if (SocketSend(RequestText(postData))) {
    state_ = ConnectionState::Sent;
    sentTick_ = platform::TickCount();
    answerBytes_ = 0;
  } else {
    // Whatever the server might still say belongs to a request it did not get in full.
    SocketClose();
    state_ = ConnectionState::Failed;
  }
  return true;
}

bool HTTPConnection::SocketOpen(bool useProxy) {
  if (socket_) LogTo(kNet, kLogError, "HTTPConnection::SocketOpen: Error, socket already exists");
  SocketClose();
  if (!platform::SocketLayerStart()) {
    LogTo(kNet, kLogError, "HTTPConnection::SocketOpen: Error, WSAStartup failed");
    return false;
  }
  layerStarted_ = true;
  const bool viaProxy = !proxyHost_.empty() && proxyPort_ > 0 && !proxyFailed_ && useProxy;
  if (viaProxy)
    LogTo(kNet, kLogInfo, "HTTPConnection::SocketOpen: Proxy %s:%d", proxyHost_.c_str(), proxyPort_);
  const std::string& host = viaProxy ? proxyHost_ : host_;
  const int32_t port = viaProxy ? proxyPort_ : port_;

  const uint32_t beginTick = platform::TickCount();
  uint32_t address = 0;
  platform::LookupStatus looked;
  {
    // Destroyed before the socket is made, so a lookup given up on leaves no more than its
    // thread, which ends by itself.
    platform::HostLookup lookup(host);
    looked = lookup.Wait(0, address);
    for (uint32_t wait; looked == platform::LookupStatus::Pending && (wait = NextConnectWait(beginTick)) > 0;)
      looked = lookup.Wait(wait, address);
  }
  if (Stopped()) {
    SocketClose();
    return false;
  }
  if (looked != platform::LookupStatus::Found) {
    LogTo(kNet, kLogError, "HTTPConnection::SocketOpen: Error, could not resolve host");
    SocketClose();
    return false;
  }
  if (!socket_.Create()) {
    LogTo(kNet, kLogError, "HTTPConnection::SocketOpen: Error, socket creation failed");
    SocketClose();
    return false;
  }
  // Non-blocking from the start, so the connect can be waited for in slices and given up.
  if (!socket_.SetNonBlocking()) {
    if (viaProxy) proxyFailed_ = true;
    LogTo(kNet, kLogError, "HTTPConnection::SocketOpen: Error, could not set socket unblocked");
    SocketClose();
    return false;
  }
  platform::ConnectStatus connected = socket_.StartConnect(address, port);
  if (dialed_ != nullptr) dialed_->store(true, std::memory_order_release);
  for (uint32_t wait;
       connected == platform::ConnectStatus::Pending && (wait = NextConnectWait(beginTick)) > 0;)
    connected = socket_.WaitConnected(wait);
  if (Stopped()) {
    // Quietly: the shutdown of a socket that never connected fails, and nobody reads this
    // exchange's log any more.
    socket_.Close();
    SocketClose();
    return false;
  }
  if (connected != platform::ConnectStatus::Connected) {
    if (viaProxy) proxyFailed_ = true;
    LogTo(kNet, kLogError, "HTTPConnection::SocketOpen: Error, could not connect to socket");
    SocketClose();
    return false;
  }
  LogTo(kNet, kLogInfo, "HTTPConnection::SocketOpen: socket opened");
  state_ = ConnectionState::Open;
  return true;
}

uint32_t HTTPConnection::NextConnectWait(uint32_t beginTick) const {
  if (Stopped()) return 0;
  if (limits_.connectMs == 0) return kConnectSliceMs;
  const uint32_t spent = platform::TickCount() - beginTick;
  if (spent >= limits_.connectMs) return 0;
  return std::min(kConnectSliceMs, limits_.connectMs - spent);
}

bool HTTPConnection::SocketSend(const std::string& bytes) {
  int64_t sent = socket_.Send(bytes.data(), bytes.size());
  if (sent < static_cast<int64_t>(bytes.size())) {
    int error = platform::LastSocketError();
    LogTo(kNet, kLogError, "HTTPConnection::SocketSend: Error, send failed");
    LogTo(kNet, kLogError, "HTTPConnection: Network Error %i, retry %s", error, "yes");
    return false;
  }
  return true;
}

int HTTPConnection::SocketClose() {
  if (!socket_) {
    // A resolve or create failure leaves the layer started without a socket.
    if (layerStarted_) {
      layerStarted_ = false;
      platform::SocketLayerEnd();
    }
    return 0;
  }
  if (int rc = socket_.Shutdown(); rc != 0) {
    int error = platform::LastSocketError();
    LogTo(kNet, kLogError, "HTTPConnection::SocketClose: error on shutdown, %i", rc);
    LogTo(kNet, kLogError, "HTTPConnection: Network Error %i, retry %s", error, "no");
  }
  if (int rc = socket_.Close(); rc != 0) {
    int error = platform::LastSocketError();
    LogTo(kNet, kLogError, "HTTPConnection::SocketClose: error on closing socket, %i", rc);
    LogTo(kNet, kLogError, "HTTPConnection: Network Error %i, retry %s", error, "no");
  }
  if (layerStarted_) {
    layerStarted_ = false;
    if (int rc = platform::SocketLayerEnd(); rc != 0) {
      int error = platform::LastSocketError();
      LogTo(kNet, kLogError, "HTTPConnection::SocketClose: error on cleaning up, %i", rc);
      LogTo(kNet, kLogError, "HTTPConnection: Network Error %i, retry %s", error, "no");
    }
  }
  state_ = ConnectionState::Closed;
  return 0;
}

void HTTPConnection::DropReceived() {
  received_.clear();
  droppedHead_ = 0;
  streamed_ = 0;
}

void HTTPConnection::ResetResponse() {
  DropReceived();
  complete_ = false;
  headerLength_ = 0;
  contentLength_ = 0;
  chunked_ = 0;
  headComplete_ = false;
  hasContentLength_ = false;
  chunkedMalformed_ = false;
  chunkWalk_ = 0;
  chunkSum_ = 0;
  sunk_ = false;
  sinkFailed_ = false;
  sunkBytes_ = 0;
  chunkLeft_ = 0;
  chunkEndDue_ = false;
  sunkHead_.clear();
}

HTTPConnection::Parse HTTPConnection::ParseHead() {
  // Lines end with CR LF. A NUL, a CR without LF or an LF without CR can never start a
  // usable head, so the exchange ends at once instead of waiting for the server to close.
  status_ = 0;
  hasContentLength_ = false;
  contentLength_ = 0;
  chunked_ = 0;
  const uint8_t* data = received_.data();
  const size_t size = received_.size();
  size_t lineStart = 0;
  bool firstLine = true;
  while (true) {
    size_t i = lineStart;
    while (i < size && data[i] != '\r' && data[i] != '\n' && data[i] != 0) ++i;
    if (i == size || i + 1 == size) {
      if (i < size && data[i] != '\r') return Parse::Malformed;
      return size > kMaxHeadBytes ? Parse::Malformed : Parse::Incomplete;
    }
    if (data[i] != '\r' || data[i + 1] != '\n') return Parse::Malformed;
    const uint8_t* line = data + lineStart;
    const size_t length = i - lineStart;
    const size_t next = i + 2;
    if (next > kMaxHeadBytes) return Parse::Malformed;
    if (length == 0) {
      headerLength_ = static_cast<int32_t>(next);
      headComplete_ = true;
      return Parse::Complete;
    }
    if (firstLine) {
      status_ = StatusFromLine(line, length);
      firstLine = false;
    } else if (StartsWith(line, length, "Content-Length: ")) {
      int64_t value =
          ContentLengthValue(line + 16, length - 16, sink_ != nullptr ? kMaxStreamed : kMaxLength);
      // Two differing lengths leave no way to know where the body ends.
      if (value < 0 || (hasContentLength_ && value != contentLength_)) return Parse::Malformed;
      hasContentLength_ = true;
      contentLength_ = value;
    } else if (StartsWith(line, length, "Transfer-Encoding: chunked")) {
      chunked_ = 1;
    }
    lineStart = next;
  }
}

HTTPConnection::Parse HTTPConnection::WalkChunks() {
  while (true) {
    int64_t size = 0;
    size_t dataStart = 0;
    LineScan scan = ScanChunkSize(received_, chunkWalk_, size, dataStart);
    if (scan == LineScan::Incomplete) return Parse::Incomplete;
    if (scan == LineScan::Malformed) {
      chunkedMalformed_ = true;
      return Parse::Malformed;
    }
    if (size == 0) {
      contentLength_ = chunkSum_;
      return Parse::Complete;
    }
    // Refused on the size line, before the chunk's data is waited for.
    if (limits_.maxBodyBytes > 0 && chunkSum_ + size > limits_.maxBodyBytes) return Parse::TooLong;
    const size_t end = dataStart + static_cast<size_t>(size);
    if (end + 2 > received_.size()) return Parse::Incomplete;
    if (received_[end] != '\r' || received_[end + 1] != '\n') {
      chunkedMalformed_ = true;
      return Parse::Malformed;
    }
    chunkSum_ += size;
    if (chunkSum_ > kMaxLength) {
      chunkedMalformed_ = true;
      return Parse::Malformed;
    }
    contentLength_ = chunkSum_;
    chunkWalk_ = end + 2;
  }
}

bool HTTPConnection::TooMuchFraming() const {
  // Tiny chunks with long size lines keep the data under its limit while the buffer grows;
  // the framing of a sound body never outweighs its data.
  if (limits_.maxBodyBytes <= 0) return false;
  const int64_t raw = static_cast<int64_t>(received_.size()) - headerLength_;
  return raw > 2 * limits_.maxBodyBytes + static_cast<int64_t>(kMaxHeadBytes);
}

HTTPConnection::Parse HTTPConnection::ParseResponse() {
  if (!headComplete_) {
    Parse head = ParseHead();
    if (head != Parse::Complete) return head;
    chunkWalk_ = static_cast<size_t>(headerLength_);
    // An announced length above the limit is refused before anything is reserved for it.
    if (status_ == 200 && chunked_ == 0 && hasContentLength_ && limits_.maxBodyBytes > 0 &&
        contentLength_ > limits_.maxBodyBytes) {
      return Parse::TooLong;
    }
    const bool streaming = sink_ != nullptr && status_ == 200;
    if (chunked_ == 0 || streaming) {
      // The head goes now, while little follows it, so the finished buffer is the body as it
      // stands instead of being moved down by the head's length at the end.
      received_.erase(received_.begin(), received_.begin() + headerLength_);
      droppedHead_ = headerLength_;
    }
    // Room for the announced body at once: growing a large download step by step copies it
    // over and over. The announcement is the server's word, so it reserves no more than a
    // packet can sensibly be; anything beyond grows as before.
    if (!streaming && chunked_ == 0 && hasContentLength_ && contentLength_ > 0) {
      received_.reserve(std::min(static_cast<size_t>(contentLength_), kMaxReservedBytes));
    }
  }
  if (sink_ != nullptr && status_ == 200) return StreamBody();
  if (chunked_ != 0) {
    Parse walk = WalkChunks();
    if (walk == Parse::Complete) complete_ = true;
    if (walk == Parse::Incomplete && TooMuchFraming()) return Parse::TooLong;
    return walk;
  }
  const int64_t bodyBytes = static_cast<int64_t>(received_.size()) - (headerLength_ - droppedHead_);
  // A body that ends when the server closes is cut off at the limit instead.
  if (status_ == 200 && !hasContentLength_ && limits_.maxBodyBytes > 0 && bodyBytes > limits_.maxBodyBytes) {
    return Parse::TooLong;
  }
  // A length of 0 says nothing useful; such a response, like one without a length, ends
  // when the server closes.
  if (status_ != 200 || (hasContentLength_ && contentLength_ > 0 && bodyBytes >= contentLength_)) {
    complete_ = true;
    return Parse::Complete;
  }
  return Parse::Incomplete;
}

bool HTTPConnection::Sink(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  if (sunkHead_.size() < 16)
    sunkHead_.append(reinterpret_cast<const char*>(data), std::min(size, 16 - sunkHead_.size()));
  sunkBytes_ += static_cast<int64_t>(size);
  if (sink_->Take(data, size)) return true;
  sinkFailed_ = true;
  return false;
}

HTTPConnection::Parse HTTPConnection::StreamBody() {
  // Only what has not gone on yet is in the buffer, from its first byte: the head went when it
  // was parsed, and every step drops what it handed on.
  const int64_t most = limits_.maxBodyBytes > 0 ? limits_.maxBodyBytes : kMaxStreamed;
  size_t pos = 0;
  Parse result = Parse::Incomplete;
  if (chunked_ == 0) {
    size_t take = received_.size();
    // Bytes beyond an announced length are not part of this response.
    if (hasContentLength_ && contentLength_ > 0)
      take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(take), contentLength_ - sunkBytes_));
    if (sunkBytes_ + static_cast<int64_t>(take) > most) return Parse::TooLong;
    if (!Sink(received_.data(), take)) return Parse::Malformed;
    pos = received_.size();
    if (hasContentLength_ && contentLength_ > 0 && sunkBytes_ >= contentLength_) result = Parse::Complete;
  } else {
    for (;;) {
      if (chunkLeft_ > 0) {
        const size_t take =
            static_cast<size_t>(std::min<int64_t>(chunkLeft_, static_cast<int64_t>(received_.size() - pos)));
        if (!Sink(received_.data() + pos, take)) return Parse::Malformed;
        pos += take;
        chunkLeft_ -= static_cast<int64_t>(take);
        if (chunkLeft_ > 0) break;
        chunkEndDue_ = true;
      }
      if (chunkEndDue_) {
        if (received_.size() - pos < 2) break;
        if (received_[pos] != '\r' || received_[pos + 1] != '\n') {
          chunkedMalformed_ = true;
          return Parse::Malformed;
        }
        pos += 2;
        chunkEndDue_ = false;
      }
      int64_t size = 0;
      size_t dataStart = 0;
      const LineScan scan = ScanChunkSize(received_, pos, size, dataStart, kMaxStreamed);
      if (scan == LineScan::Incomplete) break;
      if (scan == LineScan::Malformed) {
        chunkedMalformed_ = true;
        return Parse::Malformed;
      }
      if (size == 0) {
        contentLength_ = sunkBytes_;
        pos = received_.size();
        result = Parse::Complete;
        break;
      }
      // Refused on the size line, before the chunk's data is waited for.
      if (sunkBytes_ + size > most) return Parse::TooLong;
      chunkLeft_ = size;
      pos = dataStart;
    }
  }
  streamed_ += static_cast<int64_t>(pos);
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(pos));
  if (result == Parse::Complete) complete_ = true;
  return result;
}

bool HTTPConnection::ExtractBody(ByteBuffer& body) {
  body.clear();
  if (!complete_ || status_ != 200) return false;
  if (sink_ != nullptr) {
    sunk_ = true;
    return true;
  }
  const size_t start = static_cast<size_t>(headerLength_ - droppedHead_);
  if (chunked_ == 0) {
    // Bytes beyond an announced length are not part of this response.
    const size_t end = std::min(received_.size(), start + static_cast<size_t>(contentLength_));
    if (start > end) return false;
    // The buffer becomes the body (its head went when it was parsed).
    body.swap(received_);
    body.resize(end);
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(start));
    DropReceived();
    return true;
  }
  // The chunks' data moves down over their framing within the buffer, which then becomes the
  // body: each byte moves at most once and no second buffer of the body's size is needed.
  size_t pos = start;
  size_t out = 0;
  while (true) {
    int64_t size = 0;
    size_t dataStart = 0;
    if (ScanChunkSize(received_, pos, size, dataStart) != LineScan::Complete) {
      LogError("Could not parse chunked http reply, chunk size not found");
      return false;
    }
    if (size == 0) {
      received_.resize(out);
      body.swap(received_);
      DropReceived();
      return true;
    }
    const size_t end = dataStart + static_cast<size_t>(size);
    if (end + 2 > received_.size()) {
      LogError("Could not parse chunked http reply, not enough data");
      return false;
    }
    std::memmove(received_.data() + out, received_.data() + dataStart, static_cast<size_t>(size));
    out += static_cast<size_t>(size);
    pos = end + 2;
  }
}

void HTTPConnection::GrowReceived() {
  // Doubling copies each byte about once however large the body grows; the ceiling keeps an
  // answer that will be refused at its limit from reserving up to twice that limit first.
  const size_t capacity = received_.capacity();
  const size_t least = capacity + kReceiveChunk;
  const size_t ceiling = ReceiveCeiling();
  size_t next = 2 * capacity;
  // A doubling that ends short of what a body at its limit needs, by less than a quarter, would
  // be followed by one more growth, which holds the whole limit twice while it copies; it goes to
  // that size at once. A chunked body's framing beyond what sound chunks carry grows on to the
  // full ceiling.
  for (const size_t stop : {SoundCeiling(), ceiling}) {
    if (capacity >= stop) continue;
    if (next + next / 4 >= stop) next = stop;
    break;
  }
  received_.reserve(std::max(least, std::min(next, ceiling)));
}

size_t HTTPConnection::SoundCeiling() const {
  if (!headComplete_ || limits_.maxBodyBytes <= 0 || chunked_ == 0) return ReceiveCeiling();
  const size_t body = static_cast<size_t>(limits_.maxBodyBytes);
  // Chunks of a few kilobytes carry well under a sixteenth of framing.
  return std::min(ReceiveCeiling(),
                  static_cast<size_t>(headerLength_) + body + body / 16 + kMaxHeadBytes + kReceiveChunk);
}

size_t HTTPConnection::ReceiveCeiling() const {
  // The most the buffer can lawfully hold, plus the one receive that shows it was passed.
  if (!headComplete_) return kMaxHeadBytes + kReceiveChunk;
  if (limits_.maxBodyBytes <= 0) return static_cast<size_t>(kMaxLength) + kReceiveChunk;
  const size_t body = static_cast<size_t>(limits_.maxBodyBytes);
  if (chunked_ == 0) return body + kReceiveChunk;
  // A chunked body keeps its head and may carry as much framing as TooMuchFraming allows.
  return static_cast<size_t>(headerLength_) + 2 * body + kMaxHeadBytes + kReceiveChunk;
}

bool HTTPConnection::ReceiveStep(ByteBuffer& body) {
  if (!socket_) {
    DropReceived();
    return true;
  }
  bool endOfStream = false;
  // Straight into the response buffer: a pass through a scratch buffer would copy every byte
  // of a large download once more.
  // Within the reserved room where there is some, so the last read of an announced body does
  // not grow (and copy) the whole buffer. The room is not zeroed first (the buffer's allocator
  // leaves it as it is), and all but what arrived goes again at once.
  const size_t before = received_.size();
  if (before == received_.capacity()) GrowReceived();
  const size_t want = std::min(received_.capacity() - before, kReceiveChunk);
  received_.resize(before + want);
  platform::ReceiveResult got = socket_.Receive(received_.data() + before, want);
  received_.resize(before + (got.status == platform::ReceiveStatus::Data ? got.size : 0));
  switch (got.status) {
    case platform::ReceiveStatus::WouldBlock:
      if (const Refusal late = CheckPace(); late != Refusal::None) return Refuse(late);
      if (received_.empty()) return false;
      break;
    case platform::ReceiveStatus::Error:
      LogTo(kNet, kLogError, "HTTPConnection: socket error, closing");
      DropReceived();
      SocketClose();
      return true;
    case platform::ReceiveStatus::Closed:
      endOfStream = true;
      SocketClose();
      break;
    case platform::ReceiveStatus::Data:
      if (answerBytes_ == 0) {
        windowTick_ = platform::TickCount();
        windowBytes_ = 0;
      }
      answerBytes_ += static_cast<int64_t>(got.size);
      if (received_.size() + static_cast<size_t>(droppedHead_) > static_cast<size_t>(kMaxLength)) {
        LogTo(kNet, kLogError, "HTTPConnection: response too large, closing");
        DropReceived();
        SocketClose();
        return true;
      }
      break;
  }

  if (!complete_) {
    const Parse parsed = ParseResponse();
    if (parsed == Parse::TooLong) return Refuse(Refusal::TooLong);
    if (parsed == Parse::Malformed) {
      if (sinkFailed_) {
        sinkRefused_ = true;
        LogTo(kNet, kLogError, "HTTPConnection: body not stored, closing");
      } else if (chunkedMalformed_) {
        LogError("Could not parse chunked http reply, chunk size not found");
      } else {
        LogTo(kNet, kLogError, "HTTPConnection: malformed response, closing");
      }
      ResetResponse();
      SocketClose();
      return true;
    }
    if (endOfStream && !complete_) {
      // An announced length or a chunked body that did not arrive in full is a broken
      // transfer, not a shorter file.
      if (!headComplete_ || chunked_ != 0 || (hasContentLength_ && contentLength_ > 0)) {
        LogTo(kNet, kLogInfo, "HTTPConnection: remote closed without sending data");
        DropReceived();
        return true;
      }
      complete_ = true;
      contentLength_ =
          sink_ != nullptr && status_ == 200
              ? sunkBytes_
              : static_cast<int64_t>(received_.size() - static_cast<size_t>(headerLength_ - droppedHead_));
    }
    if (!complete_) return false;
  }

  if (status_ == 200) {
    if (!ExtractBody(body)) {
      ResetResponse();
      SocketClose();
      return true;
    }
    complete_ = false;
    DropReceived();
    SocketClose();
    return true;
  }
  complete_ = false;
  DropReceived();
  LogTo(kNet, kLogError, "HTTPConnection: HTTP Response code %i", status_);
  return true;
}

bool HTTPConnection::Receive(ByteBuffer& body) {
  if (!ReceiveStep(body)) return false;
  // A connection that could not be opened or could not send keeps saying so.
  if (state_ == ConnectionState::Failed && !socket_) return true;
  if (!keepOpen_) {
    SocketClose();
    state_ = ConnectionState::Closed;
  } else {
    state_ = socket_ ? ConnectionState::Open : ConnectionState::Closed;
  }
  return true;
}

void HTTPConnection::Close() { SocketClose(); }

void HTTPConnection::WaitForData(uint32_t timeoutMs) {
  // A failed wait needs no handling of its own: the receive that follows meets the fault and
  // ends the exchange with its log line.
  if (socket_) socket_.WaitReadable(timeoutMs);
}

Refusal HTTPConnection::CheckPace() {
  const uint32_t now = platform::TickCount();
  if (answerBytes_ == 0) {
    const bool late = limits_.firstByteMs > 0 && now - sentTick_ >= limits_.firstByteMs;
    return late ? Refusal::NoFirstByte : Refusal::None;
  }
  if (limits_.lowSpeedWindowMs == 0 || now - windowTick_ < limits_.lowSpeedWindowMs) return Refusal::None;
  const int64_t wanted = int64_t{limits_.lowSpeedBytesPerSecond} * limits_.lowSpeedWindowMs / 1000;
  if (answerBytes_ - windowBytes_ < wanted) return Refusal::TooSlow;
  windowTick_ = now;
  windowBytes_ = answerBytes_;
  return Refusal::None;
}

bool HTTPConnection::Refuse(Refusal why) {
  switch (why) {
    case Refusal::TooLong:
      LogTo(kNet, kLogError, "HTTPConnection: response longer than allowed, closing");
      break;
    case Refusal::NoFirstByte:
      LogTo(kNet, kLogError, "HTTPConnection: no answer in time, closing");
      break;
    case Refusal::TooSlow:
      LogTo(kNet, kLogError, "HTTPConnection: response too slow, closing");
      break;
    case Refusal::None:
      break;
  }
  refusal_ = why;
  ResetResponse();
  SocketClose();
  return true;
}

int64_t HTTPConnection::BytesExpected() const {
  if (!headComplete_ || chunked_ != 0 || !hasContentLength_ || contentLength_ <= 0) return -1;
  return int64_t{headerLength_} + contentLength_;
}

int64_t HTTPConnection::BytesReceived() const {
  return static_cast<int64_t>(received_.size()) + droppedHead_ + streamed_;
}

}  // namespace korvalume
