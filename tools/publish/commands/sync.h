#pragma once

#include "commands/command_line.h"

namespace tl::installer::publish {

// `sync`: the store to S3-compatible object storage, with the endpoint, region and
// credentials from the command line or the AWS_* environment variables.
void runSync(const Command& command);

}  // namespace tl::installer::publish
