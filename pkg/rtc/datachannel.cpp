#include "pkg/rtc/datachannel.h"

#include "pkg/rtc/impl.h"

namespace mossgate::rtc {

namespace {

using Weak = std::weak_ptr<DataChannel::Impl>;

void freeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

std::shared_ptr<DataChannel::Impl> lockOf(gpointer data) { return static_cast<Weak*>(data)->lock(); }

void onOpenSig(GstWebRTCDataChannel*, gpointer data) {
  if (auto s = lockOf(data)) s->fireOpen();
}
void onCloseSig(GstWebRTCDataChannel*, gpointer data) {
  if (auto s = lockOf(data)) s->fireClose();
}
void onErrorSig(GstWebRTCDataChannel*, GError*, gpointer data) {
  if (auto s = lockOf(data)) s->fireClose();
}
void onStringSig(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  auto s = lockOf(data);
  if (!s) return;
  std::string_view v = str ? std::string_view(str) : std::string_view();
  s->fireMessage(base::Bytes(v.begin(), v.end()), false);
}
void onDataSig(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto s = lockOf(data);
  if (!s) return;
  gsize n = 0;
  const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n)) : nullptr;
  s->fireMessage(p ? base::Bytes(p, p + n) : base::Bytes(), true);
}
void onLowSig(GstWebRTCDataChannel*, gpointer data) {
  if (auto s = lockOf(data)) s->fireLow();
}

}  // namespace

void DataChannel::Impl::wire(GstWebRTCDataChannel* c, bool remote) {
  auto connect = [&](const char* sig, GCallback cb) {
    return g_signal_connect_data(c, sig, cb, new Weak(weak_from_this()), freeWeak, GConnectFlags(0));
  };
  std::vector<gulong> ids;
  ids.push_back(connect("on-open", G_CALLBACK(onOpenSig)));
  ids.push_back(connect("on-close", G_CALLBACK(onCloseSig)));
  ids.push_back(connect("on-error", G_CALLBACK(onErrorSig)));
  ids.push_back(connect("on-message-string", G_CALLBACK(onStringSig)));
  ids.push_back(connect("on-message-data", G_CALLBACK(onDataSig)));
  ids.push_back(connect("on-buffered-amount-low", G_CALLBACK(onLowSig)));
  {
    std::lock_guard lk(mu);
    ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(c));
    handlers = std::move(ids);
  }
  GstWebRTCDataChannelState rs = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(c, "ready-state", &rs, nullptr);
  // A channel the remote side opened is open when the stack hands it over: its own
  // on-open never comes.
  if (remote || rs == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) fireOpen();
}

void DataChannel::Impl::fireOpen() {
  {
    std::lock_guard lk(mu);
    if (open || closeSent) return;
    open = true;
  }
  eng->dispatch([w = weak_from_this()] {
    auto s = w.lock();
    if (!s) return;
    std::function<void()> fn;
    {
      std::lock_guard lk(s->mu);
      fn = s->onOpen;
    }
    if (fn) fn();
  });
}

void DataChannel::Impl::fireClose() {
  {
    std::lock_guard lk(mu);
    if (closeSent) return;
    closeSent = true;
    open = false;
  }
  eng->dispatch([s = shared_from_this()] {
    std::function<void()> fn;
    {
      std::lock_guard lk(s->mu);
      fn = s->onClose;
    }
    if (fn) fn();
  });
}

void DataChannel::Impl::fireMessage(base::Bytes data, bool binary) {
  eng->dispatch([w = weak_from_this(), data = std::move(data), binary]() mutable {
    auto s = w.lock();
    if (!s) return;
    std::function<void(base::Bytes, bool)> fn;
    {
      std::lock_guard lk(s->mu);
      fn = s->onMessage;
    }
    if (fn) fn(std::move(data), binary);
  });
}

void DataChannel::Impl::fireLow() {
  eng->dispatch([w = weak_from_this()] {
    auto s = w.lock();
    if (!s) return;
    std::function<void()> fn;
    {
      std::lock_guard lk(s->mu);
      fn = s->onLow;
    }
    if (fn) fn();
  });
}

void DataChannel::Impl::release() {
  GstWebRTCDataChannel* c = nullptr;
  std::vector<gulong> ids;
  {
    std::lock_guard lk(mu);
    c = ch;
    ch = nullptr;
    ids = std::move(handlers);
  }
  if (c) {
    for (gulong id : ids) g_signal_handler_disconnect(c, id);
    g_object_unref(c);
  }
  fireClose();
}

GstWebRTCDataChannel* DataChannel::Impl::ref() const {
  std::lock_guard lk(mu);
  return ch ? GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)) : nullptr;
}

DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return impl_->label; }

bool DataChannel::isOpen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open;
}

namespace {

std::expected<void, std::string> sendOn(const std::shared_ptr<DataChannel::Impl>& impl, GBytes* bytes,
                                        std::string text, bool binary) {
  struct Out {
    std::string err = "rtc: send timed out";
  };
  auto out = std::make_shared<Out>();
  const bool ran = impl->eng->call(
      [impl, out, bytes, text = std::move(text), binary] {
        GstWebRTCDataChannel* ch = impl->ref();
        if (!ch) {
          out->err = "rtc: channel closed";
          if (bytes) g_bytes_unref(bytes);
          return;
        }
        GError* err = nullptr;
        const gboolean ok = binary ? gst_webrtc_data_channel_send_data_full(ch, bytes, &err)
                                   : gst_webrtc_data_channel_send_string_full(ch, text.c_str(), &err);
        out->err = ok ? "" : std::string("rtc: ") + (err ? err->message : "send failed");
        if (err) g_error_free(err);
        if (bytes) g_bytes_unref(bytes);
        g_object_unref(ch);
      },
      std::chrono::seconds(10));
  if (!ran) return std::unexpected("rtc: send timed out");
  if (!out->err.empty()) return std::unexpected(out->err);
  return {};
}

}  // namespace

std::expected<void, std::string> DataChannel::sendText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected("rtc: text holds a NUL byte");
  return sendOn(impl_, nullptr, std::string(text), false);
}

std::expected<void, std::string> DataChannel::sendBinary(base::ByteView data) {
  return sendOn(impl_, g_bytes_new(data.data(), data.size()), {}, true);
}

std::uint64_t DataChannel::bufferedAmount() const {
  GstWebRTCDataChannel* c = impl_->ref();
  if (!c) return 0;
  guint64 n = 0;
  g_object_get(c, "buffered-amount", &n, nullptr);
  g_object_unref(c);
  return n;
}

void DataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
  GstWebRTCDataChannel* c = impl_->ref();
  if (!c) return;
  g_object_set(c, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
  g_object_unref(c);
}

void DataChannel::onOpen(std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onOpen = std::move(fn);
}
void DataChannel::onMessage(std::function<void(base::Bytes, bool)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onMessage = std::move(fn);
}
void DataChannel::onBufferedAmountLow(std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onLow = std::move(fn);
}
void DataChannel::onClose(std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onClose = std::move(fn);
}

void DataChannel::close() {
  auto impl = impl_;
  impl->eng->post([impl] {
    if (GstWebRTCDataChannel* c = impl->ref()) {
      gst_webrtc_data_channel_close(c);
      g_object_unref(c);
    }
  });
}

}  // namespace mossgate::rtc
