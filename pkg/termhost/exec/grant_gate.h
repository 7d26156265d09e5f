// What the grant step of the exec approval gate hands back to the job code: the verdict
// on a command-line key's command after classification, and the record to go on with.
#pragma once

#include <functional>
#include <mutex>

#include "pkg/termhost/exec/channel.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

// kCovered: the grant lets the record run now (its grant field set). kAsk: the ordinary
// approval path decides (allow patterns, then the owner). kFailed: the step could not
// finish; the request is refused "approval_failed".
enum class GrantVerdict { kCovered, kAsk, kFailed };
// Called once, with the manager's lock held, from the classification task.
using GrantGateDone =
    std::function<void(std::unique_lock<ManagerLock>& lk, ExecStart rec, GrantVerdict v)>;

}  // namespace mossgate::termhost
