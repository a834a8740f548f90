// The version check of a large game: a signed version file of 300 000 lines, from its request
// to the first packet request, through the real UpdateJob steps against a loopback server.
// The steps follow each other directly, so the figure is the job's own work, not the ticks.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_signing.h"
#include "net/update_job.h"
#include "updatedata/packed_blob.h"
#include "updatedata/signed_document.h"

namespace {

constexpr int kPackets = 3000;
constexpr int kFilesPerPacket = 98;  // with the packet line and the blank line: 100 lines each

struct Published {
  std::string publicText;
  std::string document;
  int lines = 0;
};

// Every packet is needed (none of its files exists), so the first packet is asked for as soon
// as the whole file is read.
const Published& Publish(int port) {
  static const Published published = [port] {
    Published p;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    p.publicText = bench::PublicText(key);

    std::string text =
        "MagicVersionFile\r\n" + std::string(64, '0') + " 127.0.0.1:1/bin/updater\r\n7\r\n\r\n\r\n";
    p.lines = 5;
    std::mt19937 rng(14);
    for (int packet = 0; packet < kPackets; ++packet) {
      char hash[65];
      std::snprintf(hash, sizeof hash, "%064x", packet * 2654435761u);
      text += std::string(hash) + " 127.0.0.1:" + std::to_string(port) + "/p/install_" +
              std::to_string(packet) + ".gar 3145728 install\r\n";
      // Names with a random part, as real asset names are: the text then compresses about
      // as little as a real one.
      for (int file = 0; file < kFilesPerPacket; ++file) {
        char unique[9];
        std::snprintf(unique, sizeof unique, "%08x", static_cast<unsigned>(rng()));
        text += "data/area" + std::to_string(packet) + "/" + unique + ".dat\r\n";
      }
      text += "\r\n";
      p.lines += kFilesPerPacket + 2;
    }
    const std::vector<uint8_t> document = bench::Sign(key, korvalume::PackBlob(text));
    p.document.assign(document.begin(), document.end());
    EVP_PKEY_free(key);
    return p;
  }();
  return published;
}

// Answers the newest version file with the document and everything else with 404, one
// request per connection.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  void Serve(const std::string& document) {
    thread_ = std::thread([this, document] {
      while (!stop_) {
        const int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = recv(client, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          head.append(buffer, static_cast<size_t>(got));
        }
        const bool version = head.find("_main.txt.bin") != std::string::npos;
        const std::string body = version ? document : "<html>missing</html>";
        const std::string reply = std::string(version ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found") +
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (size_t sent = 0; sent < reply.size();) {
          const ssize_t put = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (put <= 0) break;
          sent += static_cast<size_t>(put);
        }
        close(client);
      }
    });
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_VersionCheck300kLines(benchmark::State& state) {
  LoopbackServer server;
  const Published& p = Publish(server.Port());
  server.Serve(p.document);
  if (korvalume::LoadPublicKey(p.publicText) != 0) state.SkipWithError("key does not load");

  // An empty game folder: the job looks for every listed file there.
  const std::filesystem::path before = std::filesystem::current_path();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "korvalume_bench_version_check";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::current_path(folder);

  korvalume::UpdateJobSettings settings;
  settings.gameName = "game";
  settings.edition = "ed";
  settings.noHash = true;
  const std::string path =
      korvalume::VersionFolder(settings.gameName, settings.platformName, settings.edition, false) +
      korvalume::NewestVersionFileName({});
  int steps = 0;
  int parseSteps = 0;
  double tickedParse = 0;
  for (auto _ : state) {
    korvalume::ProcessRetryBudget().count = 0;
    korvalume::UpdateJob job({"127.0.0.1", server.Port()}, "updater", korvalume::FrameworkString(path),
                             settings);
    steps = 0;
    parseSteps = 0;
    tickedParse = 0;
    while (job.State() != korvalume::JobState::DownloadingPacket) {
      ++steps;
      const bool parsing = job.State() == korvalume::JobState::Parsing;
      const auto begin = std::chrono::steady_clock::now();
      const bool stop = job.Step();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      if (parsing) {
        ++parseSteps;
        tickedParse += std::max(seconds, 0.1);
      }
      if (stop || job.State() == korvalume::JobState::Failed) {
        state.SkipWithError("the version check did not reach the first packet");
        break;
      }
    }
  }
  std::filesystem::current_path(before);
  std::filesystem::remove_all(folder);
  state.counters["lines"] = p.lines;
  state.counters["document_bytes"] = static_cast<double>(p.document.size());
  state.counters["steps"] = steps;
  // The window runs one step per 100 ms tick: parsing alone then takes about this long.
  state.counters["parse_steps"] = parseSteps;
  state.counters["parse_at_ticks_s"] = tickedParse;
}
BENCHMARK(BM_VersionCheck300kLines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
