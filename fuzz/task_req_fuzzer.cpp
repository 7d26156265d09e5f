// Reads arbitrary bytes as a phone's task request (the JSON after the byte 0x58): the
// reader never crashes; a task it carries either fails validation with a field name or
// validates to a record that validates again unchanged, with a 32-digit revision; a
// reply built from it encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/termhost/tasks/engine.h"

using namespace mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto req = taskReqFromJson(text);
  if (!req) return 0;
  AttnTaskRes res;
  res.req = req->req;
  res.op = req->op;
  if (req->task) {
    Task t = *req->task;
    const std::string field = TaskValidate(t);
    if (field.empty()) {
      Task again = t;
      check(TaskValidate(again).empty());
      check(again == t);
      const std::string rev = TaskRev(t);
      check(rev.size() == 32);
      res.tasks.push_back(t);
    } else {
      check(field.find('.') != std::string::npos || field == "name");
    }
  }
  check(!mossgate::base::marshalJSON(res.json()).empty());
  return 0;
}
