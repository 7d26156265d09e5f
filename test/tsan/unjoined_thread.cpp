// A program that leaves a finished thread unjoined, on purpose: built only under
// ThreadSanitizer, where the test that runs it passes only when the sanitizer reports
// the thread leak. It shows that the sanitizer run catches a thread nobody joins.
#include <chrono>
#include <memory>
#include <thread>

int main() {
  // Held by an object that is never destroyed: neither joined nor detached.
  auto* t = new std::thread([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it finish
  (void)t;
  return 0;
}
