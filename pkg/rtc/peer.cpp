#include "pkg/rtc/peer.h"

#include <gst/sdp/sdp.h>
#include <nice/agent.h>

#include <cstring>

#include "pkg/rtc/impl.h"

namespace mossgate::rtc {

const char* PeerStateName(PeerState s) {
  switch (s) {
    case PeerState::kNew: return "new";
    case PeerState::kConnecting: return "connecting";
    case PeerState::kConnected: return "connected";
    case PeerState::kDisconnected: return "disconnected";
    case PeerState::kFailed: return "failed";
    case PeerState::kClosed: return "closed";
  }
  return "new";
}

namespace {

using Weak = std::weak_ptr<PeerConnection::Impl>;

void freeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
std::shared_ptr<PeerConnection::Impl> lockOf(gpointer data) { return static_cast<Weak*>(data)->lock(); }

PeerState mapState(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::kClosed;
  }
  return PeerState::kNew;
}

void onConnState(GObject* obj, GParamSpec*, gpointer data) {
  auto s = lockOf(data);
  if (!s) return;
  GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(obj, "connection-state", &st, nullptr);
  s->stateChanged(mapState(st));
}

void onGathering(GObject* obj, GParamSpec*, gpointer data) {
  auto s = lockOf(data);
  if (!s) return;
  GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(obj, "ice-gathering-state", &st, nullptr);
  if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  {
    std::lock_guard lk(s->mu);
    s->gathered = true;
  }
  s->cv.notify_all();
}

void onCandidateSig(GstElement*, guint mline, gchar* cand, gpointer data) {
  auto s = lockOf(data);
  if (!s) return;
  s->eng->dispatch([w = std::weak_ptr(s), mline, c = std::string(cand ? cand : "")] {
    auto s = w.lock();
    if (!s) return;
    std::function<void(unsigned, std::string)> fn;
    {
      std::lock_guard lk(s->mu);
      fn = s->onCandidate;
    }
    if (fn) fn(mline, c);
  });
}

void onDataChannelSig(GstElement*, GstWebRTCDataChannel* c, gpointer data) {
  auto s = lockOf(data);
  if (!s || !c) return;
  s->adopt(c, true);
}

gboolean onBus(GstBus*, GstMessage* msg, gpointer data) {
  auto s = lockOf(data);
  if (!s) return G_SOURCE_REMOVE;
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    // The stack reports the remote side's end of the SCTP association only as an
    // error of its SCTP elements: the data channels are over.
    s->remoteGone();
  }
  return G_SOURCE_CONTINUE;
}

void freeBusWeak(gpointer data) { delete static_cast<Weak*>(data); }

// Waits for a promise's reply on the calling thread, with a deadline.
struct PromiseWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void promiseChanged(GstPromise*, gpointer data) {
  auto* w = static_cast<std::shared_ptr<PromiseWait>*>(data);
  std::lock_guard lk((*w)->mu);
  (*w)->done = true;
  (*w)->cv.notify_all();
}

void freePromiseWait(gpointer data) { delete static_cast<std::shared_ptr<PromiseWait>*>(data); }

// Emits an action signal that answers through a promise, on the RTC thread, and waits
// for the answer here. The reply structure (owned by the promise) is copied out.
std::expected<GstStructure*, std::string> emitAndWait(const std::shared_ptr<PeerConnection::Impl>& s,
                                                      std::function<void(GstElement*, GstPromise*)> emit) {
  auto w = std::make_shared<PromiseWait>();
  GstPromise* p = gst_promise_new_with_change_func(promiseChanged, new std::shared_ptr<PromiseWait>(w),
                                                   freePromiseWait);
  gst_promise_ref(p);
  const bool ran = s->eng->call(
      [s, p, emit = std::move(emit)] {
        if (!s->bin) {
          gst_promise_expire(p);
        } else {
          emit(s->bin, p);
        }
        gst_promise_unref(p);
      },
      s->cfg.CallTimeout);
  if (!ran) {
    gst_promise_unref(p);
    return std::unexpected("rtc: the stack did not answer");
  }
  {
    std::unique_lock lk(w->mu);
    if (!w->cv.wait_for(lk, s->cfg.CallTimeout, [&] { return w->done; })) {
      lk.unlock();
      gst_promise_interrupt(p);
      gst_promise_unref(p);
      return std::unexpected("rtc: the stack did not answer");
    }
  }
  std::string err;
  GstStructure* out = nullptr;
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
    err = "rtc: the peer is closed";
  } else if (const GstStructure* r = gst_promise_get_reply(p)) {
    if (gst_structure_has_field(r, "error")) {
      GError* e = nullptr;
      gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
      err = std::string("rtc: ") + (e ? e->message : "refused");
      if (e) g_error_free(e);
    } else {
      out = gst_structure_copy(r);
    }
  }
  gst_promise_unref(p);
  if (!err.empty()) return std::unexpected(err);
  return out;
}

std::expected<GstWebRTCSessionDescription*, std::string> parseDesc(const std::string& type, const std::string& sdp) {
  GstWebRTCSDPType t;
  if (type == "offer") {
    t = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (type == "answer") {
    t = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else {
    return std::unexpected("rtc: unknown description type");
  }
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    return std::unexpected("rtc: unreadable SDP");
  }
  return gst_webrtc_session_description_new(t, msg);
}

std::string descText(const GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

}  // namespace

std::expected<void, std::string> PeerConnection::Impl::build() {
  pipe = gst_pipeline_new(nullptr);
  bin = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipe || !bin) {
    if (bin) gst_object_unref(bin);
    if (pipe) gst_object_unref(pipe);
    pipe = bin = nullptr;
    return std::unexpected("rtc: cannot make webrtcbin");
  }
  gst_bin_add(GST_BIN(pipe), bin);
  g_object_set(bin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  for (const auto& srv : cfg.IceServers) {
    // "stun:host:port" as the stack spells it: "stun://host:port". One server only.
    if (srv.rfind("stun:", 0) != 0) continue;
    std::string url = "stun://" + srv.substr(srv.rfind("stun://", 0) == 0 ? 7 : 5);
    g_object_set(bin, "stun-server", url.c_str(), nullptr);
    break;
  }
  GstWebRTCICE* ice = nullptr;
  g_object_get(bin, "ice-agent", &ice, nullptr);
  if (ice) {
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
      if (cfg.LocalAddresses) {
        int added = 0;
        for (const auto& a : *cfg.LocalAddresses) {
          NiceAddress na;
          nice_address_init(&na);
          if (nice_address_set_from_string(&na, a.c_str()) && nice_agent_add_local_address(agent, &na)) ++added;
        }
        // Nothing allowed: no candidates at all, rather than every interface's. The agent
        // gathers on every interface when its list is empty, so it gets one address that
        // no interface holds (from the documentation range), which yields nothing.
        if (added == 0) {
          NiceAddress none;
          nice_address_init(&none);
          if (nice_address_set_from_string(&none, "2001:db8::dead:beef")) nice_agent_add_local_address(agent, &none);
          std::lock_guard lk(mu);
          gathered = true;  // nothing to gather
        }
      }
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
  auto connect = [&](GObject* obj, const char* sig, GCallback cb) {
    return g_signal_connect_data(obj, sig, cb, new Weak(weak_from_this()), freeWeak, GConnectFlags(0));
  };
  handlers.push_back(connect(G_OBJECT(bin), "notify::connection-state", G_CALLBACK(onConnState)));
  handlers.push_back(connect(G_OBJECT(bin), "notify::ice-gathering-state", G_CALLBACK(onGathering)));
  handlers.push_back(connect(G_OBJECT(bin), "on-ice-candidate", G_CALLBACK(onCandidateSig)));
  handlers.push_back(connect(G_OBJECT(bin), "on-data-channel", G_CALLBACK(onDataChannelSig)));
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe));
  busWatch = gst_bus_add_watch_full(bus, G_PRIORITY_DEFAULT, onBus, new Weak(weak_from_this()), freeBusWeak);
  gst_object_unref(bus);
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    teardown();
    return std::unexpected("rtc: cannot start webrtcbin");
  }
  return {};
}

std::shared_ptr<DataChannel::Impl> PeerConnection::Impl::adopt(GstWebRTCDataChannel* c, bool remote) {
  auto d = std::make_shared<DataChannel::Impl>();
  d->eng = eng;
  // The label is read before the channel is shared with anyone: the user's handler runs
  // on the dispatcher as soon as it is queued below, and looks at the label first.
  gchar* l = nullptr;
  g_object_get(c, "label", &l, nullptr);
  d->label = l ? l : "";
  g_free(l);
  bool late = false;
  {
    std::lock_guard lk(mu);
    late = closing;
    if (!late) channels.push_back(d);
  }
  if (remote) {
    // Handed over before its first event, so the user's handlers see all of them.
    eng->dispatch([w = weak_from_this(), d] {
      auto s = w.lock();
      if (!s) return;
      std::function<void(std::shared_ptr<DataChannel>)> fn;
      {
        std::lock_guard lk(s->mu);
        fn = s->onChannel;
      }
      if (fn) fn(std::make_shared<DataChannel>(d));
    });
  }
  d->wire(c, remote);
  if (late) {
    // Arrived while the peer closes: it ends with the peer.
    eng->post([d] { d->release(); });
  }
  return d;
}

void PeerConnection::Impl::stateChanged(PeerState st) {
  {
    std::lock_guard lk(mu);
    if (closedReported || state == st) return;
    state = st;
    if (st == PeerState::kClosed) closedReported = true;
  }
  eng->dispatch([w = weak_from_this(), st] {
    auto s = w.lock();
    if (!s) return;
    std::function<void(PeerState)> fn;
    {
      std::lock_guard lk(s->mu);
      fn = s->onState;
    }
    if (fn) fn(st);
  });
}

void PeerConnection::Impl::remoteGone() {
  std::vector<std::shared_ptr<DataChannel::Impl>> chs;
  {
    std::lock_guard lk(mu);
    chs = channels;
  }
  for (auto& d : chs) d->fireClose();
}

void PeerConnection::Impl::teardown() {
  if (pipe) {
    gst_element_set_state(pipe, GST_STATE_NULL);
    for (gulong id : handlers) g_signal_handler_disconnect(bin, id);
    handlers.clear();
    if (busWatch) {
      GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe));
      gst_bus_remove_watch(bus);
      gst_object_unref(bus);
    }
    busWatch = 0;
  }
  std::vector<std::shared_ptr<DataChannel::Impl>> chs;
  {
    std::lock_guard lk(mu);
    chs.swap(channels);
  }
  for (auto& d : chs) d->release();
  if (pipe) gst_object_unref(pipe);
  pipe = bin = nullptr;
  // The stack's own "closed" may have come during the stop; it is reported once.
  stateChanged(PeerState::kClosed);
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
}

void PeerConnection::Impl::close() {
  {
    std::lock_guard lk(mu);
    if (closing) return;
    closing = true;
  }
  auto self = shared_from_this();
  eng->post([self] {
    std::vector<std::shared_ptr<DataChannel::Impl>> chs;
    {
      std::lock_guard lk(self->mu);
      chs = self->channels;
    }
    for (auto& d : chs) {
      if (GstWebRTCDataChannel* c = d->ref()) {
        gst_webrtc_data_channel_close(c);
        g_object_unref(c);
      }
    }
    // The channels' close messages get a moment to leave before the transport stops.
    self->eng->postAfter(std::chrono::milliseconds(300), [self] { self->teardown(); });
  });
}

std::expected<std::shared_ptr<PeerConnection>, std::string> PeerConnection::New(std::shared_ptr<Engine> engine,
                                                                              PeerConfig cfg) {
  if (!engine) return std::unexpected("rtc: no engine");
  auto impl = std::make_shared<Impl>();
  impl->eng = engine;
  impl->cfg = std::move(cfg);
  auto res = std::make_shared<std::expected<void, std::string>>(std::unexpected("rtc: the stack did not answer"));
  if (!engine->call([impl, res] { *res = impl->build(); }, impl->cfg.CallTimeout)) {
    impl->close();
    return std::unexpected("rtc: the stack did not answer");
  }
  if (!*res) return std::unexpected(res->error());
  return std::shared_ptr<PeerConnection>(new PeerConnection(impl));
}

PeerConnection::~PeerConnection() { impl_->close(); }

std::expected<void, std::string> PeerConnection::setRemoteDescription(const std::string& type, const std::string& sdp) {
  auto d = parseDesc(type, sdp);
  if (!d) return std::unexpected(d.error());
  GstWebRTCSessionDescription* desc = *d;
  auto r = emitAndWait(impl_, [desc](GstElement* bin, GstPromise* p) {
    g_signal_emit_by_name(bin, "set-remote-description", desc, p);
  });
  gst_webrtc_session_description_free(desc);
  if (!r) return std::unexpected(r.error());
  if (*r) gst_structure_free(*r);
  return {};
}

std::expected<void, std::string> PeerConnection::setLocalDescription(const std::string& type, const std::string& sdp) {
  auto d = parseDesc(type, sdp);
  if (!d) return std::unexpected(d.error());
  GstWebRTCSessionDescription* desc = *d;
  auto r = emitAndWait(impl_, [desc](GstElement* bin, GstPromise* p) {
    g_signal_emit_by_name(bin, "set-local-description", desc, p);
  });
  gst_webrtc_session_description_free(desc);
  if (!r) return std::unexpected(r.error());
  if (*r) gst_structure_free(*r);
  return {};
}

namespace {

std::expected<std::string, std::string> create(const std::shared_ptr<PeerConnection::Impl>& impl, const char* sig,
                                               const char* field, bool answer) {
  auto r = emitAndWait(impl, [sig](GstElement* bin, GstPromise* p) { g_signal_emit_by_name(bin, sig, nullptr, p); });
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected("rtc: no description");
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(*r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  gst_structure_free(*r);
  if (!desc) return std::unexpected("rtc: no description");
  if (answer) {
    // Browsers send messages up to the size the answer allows: 256 KiB.
    for (guint i = 0; i < gst_sdp_message_medias_len(desc->sdp); ++i) {
      auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(desc->sdp, i));
      if (std::strcmp(gst_sdp_media_get_media(m), "application") != 0) continue;
      if (!gst_sdp_media_get_attribute_val(m, "max-message-size")) {
        gst_sdp_media_add_attribute(m, "max-message-size", "262144");
      }
    }
  }
  std::string text = descText(desc);
  gst_webrtc_session_description_free(desc);
  return text;
}

}  // namespace

std::expected<std::string, std::string> PeerConnection::createOffer() {
  return create(impl_, "create-offer", "offer", false);
}

std::expected<std::string, std::string> PeerConnection::createAnswer() {
  return create(impl_, "create-answer", "answer", true);
}

bool PeerConnection::waitGatheringComplete(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->gathered || impl_->closing; }) && impl_->gathered;
}

std::optional<std::string> PeerConnection::localDescription() {
  auto out = std::make_shared<std::optional<std::string>>();
  auto impl = impl_;
  if (!impl->eng->call(
          [impl, out] {
            if (!impl->bin) return;
            GstWebRTCSessionDescription* d = nullptr;
            g_object_get(impl->bin, "local-description", &d, nullptr);
            if (d) {
              *out = descText(d);
              gst_webrtc_session_description_free(d);
            }
          },
          impl->cfg.CallTimeout)) {
    return std::nullopt;
  }
  return *out;
}

std::expected<void, std::string> PeerConnection::addIceCandidate(unsigned mline, const std::string& candidate) {
  auto impl = impl_;
  if (!impl->eng->call(
          [impl, mline, candidate] {
            if (impl->bin) g_signal_emit_by_name(impl->bin, "add-ice-candidate", mline, candidate.c_str());
          },
          impl->cfg.CallTimeout)) {
    return std::unexpected("rtc: the stack did not answer");
  }
  return {};
}

std::expected<std::shared_ptr<DataChannel>, std::string> PeerConnection::createDataChannel(const std::string& label) {
  auto impl = impl_;
  auto out = std::make_shared<std::shared_ptr<DataChannel::Impl>>();
  if (!impl->eng->call(
          [impl, out, label] {
            if (!impl->bin) return;
            GstWebRTCDataChannel* c = nullptr;
            g_signal_emit_by_name(impl->bin, "create-data-channel", label.c_str(), nullptr, &c);
            if (!c) return;
            *out = impl->adopt(c, false);
            g_object_unref(c);
          },
          impl->cfg.CallTimeout)) {
    return std::unexpected("rtc: the stack did not answer");
  }
  if (!*out) return std::unexpected("rtc: cannot make a data channel");
  return std::make_shared<DataChannel>(*out);
}

PeerState PeerConnection::state() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

void PeerConnection::onStateChange(std::function<void(PeerState)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onState = std::move(fn);
}
void PeerConnection::onIceCandidate(std::function<void(unsigned, std::string)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onCandidate = std::move(fn);
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onChannel = std::move(fn);
}

void PeerConnection::close() { impl_->close(); }

bool PeerConnection::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->released; });
}

}  // namespace mossgate::rtc
