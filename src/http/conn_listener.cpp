// The listener of handed-over connections: a queue that Push fills and the
// server's accept loop empties, with an eventfd the loop polls beside its
// shutdown signal.
#include <sys/eventfd.h>
#include <unistd.h>

#include "http/server_impl.h"

namespace pelmar::http {

namespace {
base::Error closedListener() { return base::Error(base::Kind::kNotConnected, "use of closed network connection"); }
void signal(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}
}  // namespace

ConnListener::State::State(std::string a) : addr(std::move(a)), readyFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnListener::State::~State() { ::close(readyFd); }

std::vector<std::shared_ptr<ConnListener::State::Handed>> ConnListener::State::TakeAll() {
  uint64_t n;
  (void)!::read(readyFd, &n, sizeof n);
  std::lock_guard<std::mutex> l(mu);
  if (closed) {
    signal(readyFd);  // stays readable: the loop sees the close again
    return {};
  }
  std::vector<std::shared_ptr<Handed>> out(waiting.begin(), waiting.end());
  waiting.clear();
  for (auto& h : out) h->taken = true;
  cv.notify_all();
  return out;
}

ConnListener::ConnListener(std::string addr) : st_(std::make_shared<State>(std::move(addr))) {}

std::string ConnListener::Addr() const { return st_->addr; }

base::Status ConnListener::Push(const base::Context& ctx, base::Fd fd, std::string remoteAddr) {
  State& st = *st_;
  auto h = std::make_shared<State::Handed>();
  h->fd = std::move(fd);
  h->remote = std::move(remoteAddr);
  {
    std::lock_guard<std::mutex> l(st.mu);
    if (st.closed) return closedListener();
    st.waiting.push_back(h);
  }
  signal(st.readyFd);
  uint64_t token = ctx.OnCancel([&st] {
    std::lock_guard<std::mutex> l(st.mu);
    st.cv.notify_all();
  });
  std::optional<base::Error> fail;
  {
    std::unique_lock<std::mutex> l(st.mu);
    st.cv.wait(l, [&] { return h->taken || st.closed || ctx.Done(); });
    if (!h->taken) {
      std::erase(st.waiting, h);
      fail = st.closed ? closedListener() : ctx.Err().error();
    }
  }
  ctx.RemoveOnCancel(token);
  if (fail) return *fail;  // h, and with it the descriptor, goes now
  return base::Ok();
}

void ConnListener::Close() {
  std::lock_guard<std::mutex> l(st_->mu);
  if (st_->closed) return;
  st_->closed = true;
  st_->waiting.clear();
  st_->cv.notify_all();
  signal(st_->readyFd);
}

}  // namespace pelmar::http
