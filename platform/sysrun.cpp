#include "platform/sysrun.h"

#include "platform/subprocess.h"

namespace mossgate::platform {

SysRunResult sysRunOut(std::chrono::nanoseconds limit, const std::string& program,
                       const std::vector<std::string>& args, const base::ContextPtr& ctx) {
  SysRunResult res;
  if (program.empty() || program.front() != '/') {
    // A bare name would be looked up in the supervisor's own PATH, not the tool's.
    res.err = "exec: \"" + program + "\": not an absolute path";
    return res;
  }
  RunRequest req;
  req.argv.reserve(args.size() + 1);
  req.argv.push_back(program);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = std::vector<std::string>(std::begin(kSysRunEnv), std::end(kSysRunEnv));
  req.dir = std::string(1, '/');  // (a literal here trips a false -Wrestrict in g++ 12)
  req.combined = true;
  req.limit = limit;
  req.ctx = ctx;
  req.maxOut = kSysRunMaxOut;
  req.ownGroup = true;
  RunResult r = Run(req);
  res.out = std::move(r.out);
  res.err = std::move(r.err);
  res.exitCode = r.exitCode;
  return res;
}

}  // namespace mossgate::platform
