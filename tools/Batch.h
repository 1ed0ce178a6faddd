// Plans and runs the files of one `tavio process` call: checks every output
// before anything is written, then processes each file in a worker process of
// its own (the processing state is module-wide, so a fresh process is a fresh
// state), several at a time.
#pragma once

#include <string>
#include <vector>

#include "tools/Process.h"

namespace tavio {

struct Job {
    std::string in;
    std::string out;  // "-": standard output
    OutputTarget target = OutputTarget::Replace;
};

// IN OUT, or IN... with an output folder (created when missing). Refuses, with
// exit code 2, an output that is the same file as an input, two inputs that
// would write one output, and an output that exists but is not a regular file
// (a folder, device, pipe or symbolic link) unless writeThrough is set.
std::vector<Job> PlanJobs(const std::vector<std::string>& files, const std::string& outDir, bool writeThrough);

// Runs every job, at most `parallel` at once; prints each file's summary when
// it is done and, on a terminal, one progress line per running file. Returns
// the exit code: 0 when every file succeeded.
int RunJobs(const std::vector<Job>& jobs, const ProcessOptions& options, int parallel);

}  // namespace tavio
