// HTTPS and HTTP/2 against a real nginx with a certificate authority made for the
// test run; the client trusts it only when the test injects its root.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "local_server.hpp"

// posix_spawn needs an environment for nginx, and environ passes the test's own through.
extern char** environ;

namespace qv::http::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";

// Runs the command through the shell with all output discarded. Returns true only when the shell
// reports exit status 0.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA, and a server certificate for 127.0.0.1 and localhost signed by it.
struct Pki {
  fs::path dir;
  bool ok = false;
  explicit Pki(const fs::path& d) : dir(d) {
    const std::string D = dir.string();
    // Written (and closed) before openssl reads them.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    std::ofstream(dir / "other.cnf") << "subjectAltName=DNS:elsewhere.invalid\n"
                                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // The && chain stops at the first failing openssl step and leaves ok false. Both server
    // certificates are signed by the same CA, so only the names in ext.cnf and other.cnf set them
    // apart.
    ok = sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quillvane-test-ca "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
            "-keyout " +
            D + "/ca.key -out " + D + "/ca.pem") &&
         sh("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + D + "/server.key -out " + D +
            "/server.csr") &&
         sh("openssl x509 -req -in " + D + "/server.csr -CA " + D + "/ca.pem -CAkey " + D +
            "/ca.key -CAcreateserial -days 2 -extfile " + D + "/ext.cnf -out " + D + "/server.pem") &&
         sh("openssl req -newkey rsa:2048 -nodes -subj /CN=elsewhere.invalid -keyout " + D + "/other.key -out " + D +
            "/other.csr") &&
         sh("openssl x509 -req -in " + D + "/other.csr -CA " + D + "/ca.pem -CAkey " + D +
            "/ca.key -CAcreateserial -days 2 -extfile " + D + "/other.cnf -out " + D + "/other.pem");
  }
  [[nodiscard]] std::string root() const { return slurp(dir / "ca.pem"); }
};

unsigned short free_port() { return closed_port(); }

// Uses a fresh io_context on each call. connect reports failure through ec instead of throwing, so
// a refused port just yields false.
bool port_open(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

class Nginx {
 public:
  // daemon off and master_process off keep nginx in the spawned process, so pid_ is the process to
  // signal. The pid file, error log and every temp path point into dir. The first server answers
  // with nginx's connection number, which the tests compare to detect reuse. keepalive_requests is
  // high so the request count never closes that connection.
  explicit Nginx(const fs::path& dir) : dir_(dir) {
    port_ = free_port();
    other_port_ = free_port();
    const std::string D = dir.string();
    std::ofstream(dir / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "pid " << D << "/nginx.pid; error_log " << D << "/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n access_log off;\n"
        << " client_body_temp_path " << D << "/t1; proxy_temp_path " << D << "/t2;\n"
        << " fastcgi_temp_path " << D << "/t3; uwsgi_temp_path " << D << "/t4; scgi_temp_path " << D << "/t5;\n"
        << " server {\n  listen 127.0.0.1:" << port_ << " ssl http2;\n"
        << "  ssl_certificate " << D << "/server.pem; ssl_certificate_key " << D << "/server.key;\n"
        << "  keepalive_requests 10000;\n"
        << "  location / { default_type text/plain; return 200 \"connection $connection\"; }\n"
        << " }\n"
        << " server {\n  listen 127.0.0.1:" << other_port_ << " ssl http2;\n"
        << "  ssl_certificate " << D << "/other.pem; ssl_certificate_key " << D << "/other.key;\n"
        << "  location / { return 200 \"wrong name\"; }\n"
        << " }\n}\n";
    std::string conf = D + "/nginx.conf";
    const char* argv[] = {kNginx, "-p", D.c_str(), "-c", conf.c_str(), nullptr};
    // On a failed spawn pid_ goes back to 0, which running() and the destructor read as no server.
    if (posix_spawn(&pid_, kNginx, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = 0;
    // Polls up to 300 × 10ms, about three seconds, until the main port accepts.
    for (int i = 0; i < 300 && pid_ != 0 && !port_open(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  // waitpid after SIGTERM reaps the child, so no nginx process outlives the suite.
  ~Nginx() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  [[nodiscard]] bool running() const { return pid_ != 0 && port_open(port_); }
  [[nodiscard]] std::string url(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/";
  }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  unsigned short port_ = 0;

 public:
  unsigned short other_port_ = 0;  // serves a certificate for another name
};

class HttpTls : public ::testing::Test {
 protected:
  // One server and one set of certificates serve the whole suite. The directory name carries the
  // process id, so concurrent test processes use separate files. Without nginx every pointer stays
  // null and SetUp skips.
  static void SetUpTestSuite() {
    if (!fs::exists(kNginx)) return;
    dir_ = new fs::path(fs::temp_directory_path() / ("qv_http_tls_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    pki_ = new Pki(*dir_);
    if (pki_->ok) nginx_ = new Nginx(*dir_);
  }
  // The server stops before its directory is removed. The pointers are reset so a later
  // SetUpTestSuite starts from nothing.
  static void TearDownTestSuite() {
    delete nginx_;
    delete pki_;
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    nginx_ = nullptr;
    pki_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!fs::exists(kNginx)) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(pki_ && pki_->ok) << "could not make test certificates";
    // If nginx failed to start, its error log becomes the failure message.
    ASSERT_TRUE(nginx_ && nginx_->running()) << slurp(*dir_ / "error.log");
  }
  // Reads the CA file again on each call and passes its PEM text to the client as roots_pem.
  static HttpClient trusting_client() {
    ClientOptions o;
    root_ = pki_->root();
    o.transport.roots_pem = root_;
    return make_client(std::move(o));
  }
  static inline fs::path* dir_ = nullptr;
  static inline Pki* pki_ = nullptr;
  static inline Nginx* nginx_ = nullptr;
  static inline std::string root_;
};

// Four requests in turn: every body must carry the first one's connection number, and the client
// must report a single connection opened.
TEST_F(HttpTls, Http2OverTlsWithTheInjectedRootAndOneConnection) {
  auto c = trusting_client();
  std::string first_conn;
  for (int i = 0; i < 4; ++i) {
    auto r = call(c, nginx_->url());
    ASSERT_TRUE(r) << r.error().cause_chain;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->version, HttpVersion::Http2);
    EXPECT_EQ(display(r->version), "HTTP/2.0");
    if (i == 0) first_conn = r->body;
    EXPECT_EQ(r->body, first_conn) << "the connection was not reused";
  }
  EXPECT_EQ(c.connections_opened(), 1u);
}

TEST_F(HttpTls, ConcurrentRequestsMultiplexOnOneConnection) {
  auto c = trusting_client();
  // This first call settles the connection and its protocol before the burst, so the twenty
  // concurrent requests can share it instead of each dialling.
  ASSERT_TRUE(call(c, nginx_->url()));  // the connection exists, its protocol is known
  std::vector<std::future<Result>> futs;
  for (int i = 0; i < 20; ++i)
    futs.push_back(boost::asio::co_spawn(boost::asio::make_strand(rt::runtime()),
                                         c.request("GET", url_of(nginx_->url()), std::nullopt, std::nullopt),
                                         boost::asio::use_future));
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().cause_chain;
    EXPECT_EQ(r->version, HttpVersion::Http2);
  }
  EXPECT_EQ(c.connections_opened(), 1u);
}

TEST_F(HttpTls, TheCompiledInRootsDoNotTrustTheTestAuthority) {
  // Without the test CA the handshake must fail. The error keeps the request-kind text with the
  // URL.
  auto c = make_client();  // embedded roots only
  auto r = call(c, nginx_->url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error sending request for url (" + nginx_->url() + ")");
}

TEST_F(HttpTls, HostNamesAreVerified) {
  auto c = trusting_client();
  // localhost matches the server certificate's DNS name, so this call must succeed before the
  // negative case means anything.
  auto by_name = call(c, nginx_->url("localhost"));
  ASSERT_TRUE(by_name) << by_name.error().cause_chain;
  // A chain from the trusted root, for a name other than the one dialled.
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx_->other_port_) + "/";
  auto r = call(c, url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error sending request for url (" + url + ")");
}

// This is a plain TEST, not the fixture, so it runs without nginx. A root list that is not PEM
// makes create return an error with non-empty text.
TEST(HttpTrust, InvalidRootListFailsConstruction) {
  ClientOptions o;
  o.transport.roots_pem = "not a certificate";
  auto c = HttpClient::create(std::move(o));
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
}

}  // namespace
}  // namespace qv::http::testing
