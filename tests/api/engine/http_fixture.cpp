/*
 * Runs an engine on a thread of its own while a test lasts, and gathers printed text through an
 * output listener. Listening comes before the thread starts, so a failed bind throws in the test's
 * own thread; the destructor stops the engine first, since the join waits for Serve() to return.
 */
#include "tests/api/engine/http_fixture.h"

#include <sstream>

#include "comm/output.h"

TestServer::TestServer(std::shared_ptr<api::engine::Engine> engine) : engine_(std::move(engine)) {
  comm::Error err = engine_->Listen("127.0.0.1:0");
  if (err) throw std::runtime_error("listen: " + err.Message());
  thread_ = std::thread([this] { engine_->Serve(); });
}

TestServer::~TestServer() {
  engine_->Stop();
  thread_.join();
}

Reply TestServer::Do(const std::string& method, const std::string& target, const Headers& headers,
                     const std::string& body) {
  Client client(Port());
  return client.Do(method, target, headers, body);
}

std::string TestServer::Raw(const std::string& bytes) { return HttpRaw(Port(), bytes); }

OutputCapture::OutputCapture() {
  id_ = comm::AddOutputListener([this](std::string_view text) {
    std::lock_guard lock(mu_);
    text_ += text;
  });
}

OutputCapture::~OutputCapture() { comm::RemoveOutputListener(id_); }

std::string OutputCapture::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> OutputCapture::Lines() const {
  std::vector<std::string> lines;
  // Text() locks and returns a copy, so the splitting runs unlocked; taking mu_ here too would
  // deadlock.
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
