// Linked into the test programs that run the WebRTC stack. Under AddressSanitizer their
// allocation stacks are unwound in full: OpenSSL is built without frame pointers, so the
// fast unwinder stops inside it, and the leak checker then cannot see the GStreamer DTLS
// element behind the OpenSSL state that the stack keeps (scripts/lsan.supp names that
// element, not OpenSSL, so that our own OpenSSL objects stay checked).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
