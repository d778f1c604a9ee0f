#include "mainroad/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::mainroad {

namespace {

// A listening socket on 127.0.0.1:`port` (0: a free one); -1 on failure.
int Listen(int port, int& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// ---- Simulated devices ----

struct SimDevices::Device {
  int listenFd = -1;
  int port = 0;
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
  std::vector<int> clients;
  std::map<int, std::vector<std::uint8_t>> pending;  // bytes of a request not yet whole, by client
  std::atomic<std::uint64_t> reads{0};
  std::mutex mu;  // the register table
};

SimDevices::SimDevices(int count, int registers) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  for (int i = 0; i < count; ++i) {
    auto d = std::make_unique<Device>();
    d->listenFd = Listen(0, d->port);
    d->ctx = modbus_new_tcp("127.0.0.1", d->port);
    d->map = modbus_mapping_new(0, 0, registers, 0);
    if (d->listenFd < 0 || d->ctx == nullptr || d->map == nullptr) return;
    modbus_set_indication_timeout(d->ctx, 1, 0);
    devices_.push_back(std::move(d));
  }
  started_ = true;
  thread_ = std::thread([this] { Serve(); });
}

SimDevices::~SimDevices() {
  stop_.store(true);
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (auto& d : devices_) {
    for (int fd : d->clients) ::close(fd);
    if (d->listenFd >= 0) ::close(d->listenFd);
    if (d->map != nullptr) modbus_mapping_free(d->map);
    if (d->ctx != nullptr) modbus_free(d->ctx);
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

int SimDevices::Port(int device) const { return devices_[device]->port; }

std::uint64_t SimDevices::Reads(int device) const { return devices_[device]->reads.load(); }

void SimDevices::Set(int device, int address, std::uint16_t value) {
  Device& d = *devices_[device];
  std::lock_guard lock(d.mu);
  d.map->tab_registers[address] = value;
}

void SimDevices::SetAll(int device, std::uint16_t value) {
  Device& d = *devices_[device];
  std::lock_guard lock(d.mu);
  for (int a = 0; a < d.map->nb_registers; ++a) d.map->tab_registers[a] = value;
}

void SimDevices::Serve() {
  std::vector<pollfd> fds;
  std::vector<std::pair<int, int>> owners;  // per pollfd: device, client index (-1: listener)
  std::vector<std::uint8_t> req(MODBUS_TCP_MAX_ADU_LENGTH);
  while (!stop_.load()) {
    fds.assign(1, pollfd{.fd = wake_[0], .events = POLLIN, .revents = 0});
    owners.assign(1, {-1, -1});
    for (int i = 0; i < Count(); ++i) {
      Device& d = *devices_[i];
      fds.push_back({.fd = d.listenFd, .events = POLLIN, .revents = 0});
      owners.emplace_back(i, -1);
      for (int c = 0; c < static_cast<int>(d.clients.size()); ++c) {
        fds.push_back({.fd = d.clients[c], .events = POLLIN, .revents = 0});
        owners.emplace_back(i, c);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    std::vector<std::pair<int, int>> closed;
    for (std::size_t k = 1; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto [dev, client] = owners[k];
      Device& d = *devices_[dev];
      if (client < 0) {
        int fd = ::accept4(d.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) d.clients.push_back(fd);
        continue;
      }
      // The request is read here, not by modbus_receive: that waits with select(), which cannot
      // take descriptors above 1023, and a thousand devices pass that.
      const int fd = fds[k].fd;
      std::vector<std::uint8_t>& in = d.pending[fd];
      const std::size_t had = in.size();
      in.resize(had + req.size());
      const ssize_t got = ::recv(fd, in.data() + had, req.size(), MSG_DONTWAIT);
      in.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        closed.emplace_back(dev, fd);
        continue;
      }
      modbus_set_socket(d.ctx, fd);
      // Every whole frame (7-byte header, its length field counting the unit id and PDU).
      while (in.size() >= 8) {
        const std::size_t size = 6 + static_cast<std::size_t>(in[4] << 8 | in[5]);
        if (in.size() < size) break;
        const int function = in[7];
        {
          std::lock_guard lock(d.mu);
          modbus_reply(d.ctx, in.data(), static_cast<int>(size), d.map);
        }
        if (function == MODBUS_FC_READ_HOLDING_REGISTERS ||
            function == MODBUS_FC_READ_INPUT_REGISTERS) {
          d.reads.fetch_add(1);
          reads_.fetch_add(1);
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
      }
    }
    for (auto [dev, fd] : closed) {
      auto& clients = devices_[dev]->clients;
      std::erase(clients, fd);
      devices_[dev]->pending.erase(fd);
      ::close(fd);
    }
  }
}

// ---- Broker ----

Broker::Broker(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

Broker::~Broker() { Stop(); }

bool Broker::Start() {
  if (port_ == 0) port_ = tarveloquin::testing::FreePort();
  {
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "user root\nallow_anonymous true\npersistence true\npersistence_location "
         << dir_.string() << "/\nautosave_interval 0\nmax_queued_messages 0\nset_tcp_nodelay true\n"
         << "log_dest file " << (dir_ / "mosquitto.log").string() << "\nlog_type all\n"
         << "listener " << port_ << " 127.0.0.1\n";
  }
  proc_ = std::make_unique<testing::PeerProcess>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()},
      false);
  if (!proc_->Started()) return false;
  // Up once it takes a connection.
  return testing::WaitUntil([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  });
}

void Broker::Stop() {
  if (proc_) proc_->Stop();
  proc_.reset();
}

std::string Broker::Log() const {
  std::ifstream in(dir_ / "mosquitto.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- Subscriber ----

struct Subscriber::Impl {
  Impl(int port, std::string f, const std::string& clientId)
      : filter(std::move(f)),
        client("tcp://127.0.0.1:" + std::to_string(port), clientId,
               mqtt::create_options(MQTTVERSION_3_1_1),
               static_cast<mqtt::iclient_persistence*>(nullptr)) {}

  std::string filter;
  mqtt::async_client client;
  mutable std::mutex mu;
  std::vector<Received> got;
};

Subscriber::Subscriber(int port, std::string filter, std::string clientId)
    : impl_(std::make_unique<Impl>(port, std::move(filter), clientId)) {
  Impl* impl = impl_.get();
  impl_->client.set_message_callback([impl](mqtt::const_message_ptr m) {
    Received r{.topic = m->get_topic(),
               .payload = m->get_payload_str(),
               .at = std::chrono::steady_clock::now()};
    std::lock_guard lock(impl->mu);
    impl->got.push_back(std::move(r));
  });
}

Subscriber::~Subscriber() {
  try {
    if (impl_->client.is_connected()) impl_->client.disconnect()->wait_for(2000);
  } catch (const mqtt::exception&) {
  }
}

bool Subscriber::Connect() {
  try {
    mqtt::connect_options co;
    co.set_mqtt_version(MQTTVERSION_3_1_1);
    co.set_clean_session(false);
    co.set_keep_alive_interval(30);
    co.set_automatic_reconnect(std::chrono::milliseconds(200), std::chrono::seconds(1));
    if (!impl_->client.connect(co)->wait_for(10000)) return false;
    return impl_->client.subscribe(impl_->filter, 1)->wait_for(10000);
  } catch (const mqtt::exception&) {
    return false;
  }
}

bool Subscriber::Connected() const { return impl_->client.is_connected(); }

std::size_t Subscriber::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->got.size();
}

std::vector<Received> Subscriber::Messages() const { return Since(0); }

std::vector<Received> Subscriber::Since(std::size_t from) const {
  std::lock_guard lock(impl_->mu);
  if (from >= impl_->got.size()) return {};
  return {impl_->got.begin() + static_cast<std::ptrdiff_t>(from), impl_->got.end()};
}

// ---- Gateway ----

std::filesystem::path GatewayProgram() {
  return testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway";
}

Gateway::Gateway(const std::filesystem::path& program, const std::filesystem::path& outFile,
                 const std::string& config, const std::string& dataDir)
    : outFile_(outFile) {
  std::vector<std::string> args = {program.string(), "run",        "--config",
                                   config,           "--data-dir", dataDir};
  pid_ = testing::SpawnWithOutput(std::move(args), {{"TARVELOQUIN_TIME_SYNC", "off"}}, outFile_);
}

Gateway::~Gateway() { Kill(); }

std::string Gateway::Output() const {
  std::ifstream in(outFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Gateway::Exited() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return true;
  }
  return false;
}

int Gateway::Terminate(std::chrono::milliseconds wait) {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  testing::WaitUntil([&] { return Exited(); }, wait);
  return status_.value_or(-1);
}

void Gateway::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = 128 + SIGKILL;
  pid_ = -1;
}

}  // namespace tarveloquin::mainroad
