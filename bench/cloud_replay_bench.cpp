// The fake cloud's own time for the requests of a folder's uploads: the
// requests the client's upload of one new file makes (uploader.cpp), made for
// FILES files of SIZE bytes one file after another, every request waiting for
// its answer, all on one kept-alive connection with TCP_NODELAY. Per file:
//   POST /api/v1/files/init               the registration (JSON body)
//   GET  /api/v1/files/ID/upload-status   then, while ranges are missing,
//   PUT  /api/v1/files/ID/data?offset=N   each missing range in 8 MiB pieces
//   GET  /api/v1/files/ID/upload-status   again, until nothing is missing
//   POST /api/v1/files/ID/complete
// (only the registration when the server knows the content already: "quick").
// Like the client, it takes the ranges to send from the server's answers, so
// the server sees the same requests with bodies of the same sizes. The
// contents and their SHA-256 are made before the clock starts; the file names
// are those the folder benchmark gives its files.
// Usage: bench_cloud_replay URL ACCESS_TOKEN FILES SIZE
//   URL is fake-cloud's base URL (http://127.0.0.1:PORT), the token one of an
//   account of it (`fake-cloud --bench` prints one). Prints
//   "replay files F requests R ms_per_file X".
#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// The client's largest range body (TransferTuning::upload_chunk_bytes).
constexpr std::uint64_t kChunkBytes = 8 << 20;

struct Content {
  std::string name;
  std::string bytes;
  std::string sha256;
};

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// One connection to the server; every request waits for its answer.
class Connection {
 public:
  Connection(const std::string& host, const std::string& port, std::string token)
      : socket_(io_), host_(host + ":" + port), bearer_("Bearer " + std::move(token)) {
    tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve(host, port));
    socket_.set_option(tcp::no_delay(true));
  }

  json request(http::verb method, const std::string& target, const std::string* body,
               const char* content_type) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, host_);
    req.set(http::field::authorization, bearer_);
    if (content_type) req.set(http::field::content_type, content_type);
    if (body) req.body() = *body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    ++requests_;
    if (res.result_int() != 200)
      throw std::runtime_error(target + ": status " + std::to_string(res.result_int()) + " " +
                               res.body());
    if (!res.keep_alive()) throw std::runtime_error("the server closed the connection");
    return json::parse(res.body());
  }

  std::uint64_t requests() const { return requests_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string host_;
  std::string bearer_;
  std::uint64_t requests_ = 0;
};

// The client's upload of one new file, request by request.
void upload(Connection& server, const Content& file) {
  const json registration = {{"folder_id", nullptr},
                             {"original_name", file.name},
                             {"sha256", file.sha256},
                             {"size_bytes", file.bytes.size()}};
  const std::string registration_text = registration.dump();
  json status = server.request(http::verb::post, "/api/v1/files/init", &registration_text,
                               "application/json");
  // Content the account holds already is taken without an upload.
  if (status.at("quick").get<bool>()) return;
  const std::string base = "/api/v1/files/" + status.at("file_id").get<std::string>();
  for (int pass = 0;; ++pass) {
    if (pass > 3) throw std::runtime_error("ranges still missing after three passes");
    status = server.request(http::verb::get, base + "/upload-status", nullptr, nullptr);
    const json& missing = status.at("missing");
    if (missing.empty()) break;
    for (const json& range : missing) {
      for (std::uint64_t at = range.at("start"), end = range.at("end"); at < end;) {
        const std::uint64_t n = std::min(end - at, kChunkBytes);
        const std::string body = file.bytes.substr(at, n);
        server.request(http::verb::put, base + "/data?offset=" + std::to_string(at), &body,
                       "application/octet-stream");
        at += n;
      }
    }
  }
  server.request(http::verb::post, base + "/complete", nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_cloud_replay URL ACCESS_TOKEN FILES SIZE\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string prefix = "http://";
  const auto colon = url.rfind(':');
  if (url.rfind(prefix, 0) != 0 || colon < prefix.size()) {
    std::fprintf(stderr, "bench_cloud_replay: not an http URL with a port: %s\n", url.c_str());
    return 2;
  }
  const std::string host = url.substr(prefix.size(), colon - prefix.size());
  const std::string port = url.substr(colon + 1);
  const std::size_t count = std::strtoull(argv[3], nullptr, 10);
  const std::size_t size = std::strtoull(argv[4], nullptr, 10);

  std::vector<Content> files(count);
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    const int width = static_cast<int>(std::to_string(count).size());
    for (std::size_t i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "file-%0*zu.bin", width, i + 1);
      files[i].name = name;
      files[i].bytes.resize(size);
      random.read(files[i].bytes.data(), static_cast<std::streamsize>(size));
      files[i].sha256 = sha256_hex(files[i].bytes);
    }
  }

  try {
    Connection server(host, port, argv[2]);
    const auto start = std::chrono::steady_clock::now();
    for (const Content& file : files) upload(server, file);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("replay files %zu requests %llu ms_per_file %.4f\n", count,
                static_cast<unsigned long long>(server.requests()),
                count ? took.count() / static_cast<double>(count) : 0.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cloud_replay: %s\n", e.what());
    return 1;
  }
  return 0;
}
