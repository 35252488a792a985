#pragma once

// The command line's parser (cmdline/args.h) as the command line uses it.

#include "cmdline/args.h"

namespace kestrel::cli {

using cmdline::DESCRIPTION;
using cmdline::help_text;
using cmdline::option_value;
using cmdline::parse_args;
using cmdline::ParsedArgs;
using cmdline::ParseOutcome;
using cmdline::PROG;
using cmdline::to_record;
using cmdline::USAGE;
using cmdline::usage_line;
using cmdline::version_line;

}  // namespace kestrel::cli
