// SPDX-License-Identifier: LGPL-2.1-or-later
// kavo-ctl: list Kavo cameras, show and change their properties, press their
// buttons and take a picture, all through the kavotegrasrc element.
#include "camera.h"
#include "commands.h"
#include "values.h"

#include <gst/gst.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>

namespace
{

// Printed to standard output for --help and to standard error after a usage error. parse() and the
// table in main() do not read it, so a new option or command has to be added here as well.
const char* const usage_text = R"(usage: kavo-ctl [-s SERIAL] COMMAND [ARGS...]

commands:
  list [--json]            every camera: serial, model, node and the caps it offers
  props [--json]           every property: type, value, default, range, step, unit
  get NAME...              print NAME=VALUE for each property
  set NAME=VALUE...        check every value against its range, then write them
  press NAME...            press buttons, e.g. TriggerSoftware
  snap [--raw] FILE        one frame to a PNG file (--raw: its bytes as they come)
  record [-n N] [-o FILE]  frames until N or Ctrl-C: per frame its sequence,
                           capture time, interval and drops, then a summary

options:
  -s, --serial SERIAL      the camera to use (default: the first one found)
  --json                   list, props: JSON instead of text
  --caps CAPS              snap, record: the caps to ask the camera for
  --mode MODE              snap, record: [FORMAT:][WIDTHxHEIGHT][@FPS],
                           e.g. rggb12m:1280x720@30 or GRAY8
  -n, --count N            record: N frames (default: until Ctrl-C)
  -o, --output FILE        record: the frames' bytes to FILE, one file per
                           frame when FILE has %d (frame-%04d.raw) in it, to
                           standard output for - (the lines go to standard error)
  --raw                    snap: the frame's bytes instead of a PNG
  -h, --help               this text
  --version                the version of kavo-ctl

Exit status: 0 done, 1 the camera or a value was refused (the message says
why), 2 the command line is wrong.
)";

// What parse() makes of the arguments. `help` and `version` are only noted there and acted on in
// main(). An empty `command` means that none was given.
struct command_line {
    std::string command;
    kavo_ctl::options opt;
    bool help = false;
    bool version = false;
};

// Digits only, so signs, blanks and fractions are refused. The limit of nine digits keeps the
// number at 999999999 or less, which fits an int, and the tests run in this order so that
// std::stoi sees only text it can convert. "007" gives 7, while "0" and "000" are refused.
int parse_count(const std::string& text)
{
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) == 0) {
        throw kavo_ctl::usage_error("-n takes a number of frames of 1 or more, not '" + text + "'");
    }
    return std::stoi(text);
}

// Options go anywhere: before the command, after it, between its arguments.
command_line parse(int argc, char** argv)
{
    command_line cl;
    // Fetches an option's value in either spelling: "--mode=GRAY8" gives "GRAY8" from the argument
    // itself, "--mode GRAY8" takes the next one. In the second case it advances the caller's `i`,
    // so the loop does not read the value again as a command or option. The next argument is taken
    // whatever it looks like, which is how "-o -" works.
    const auto value_of = [&](int& i, const std::string& arg, const std::string& name) {
        const std::string prefix = name + "=";
        if (arg.compare(0, prefix.size(), prefix) == 0) {
            return arg.substr(prefix.size());
        }
        if (i + 1 >= argc) {
            throw kavo_ctl::usage_error(name + " needs a value");
        }
        return std::string(argv[++i]);
    };
    // Set by "--". What follows is then taken as the command or its arguments even with a leading
    // dash, such as a file name "-x.png".
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_end && arg == "--") {
            options_end = true;
        } else if (!options_end && (arg == "-h" || arg == "--help")) {
            cl.help = true;
        } else if (!options_end && arg == "-s") {
            cl.opt.serial = value_of(i, arg, "-s");
        } else if (!options_end && arg.compare(0, 2, "-s") == 0 && arg.size() > 2 &&
                   arg[2] != '-') {
            // The short form with the serial attached, as in "-sABC". -n and -o have no such form.
            cl.opt.serial = arg.substr(2);
        } else if (!options_end && arg.compare(0, 8, "--serial") == 0) {
            cl.opt.serial = value_of(i, arg, "--serial");
        } else if (!options_end && arg == "--json") {
            cl.opt.json = true;
        } else if (!options_end && arg == "--version") {
            cl.version = true;
        } else if (!options_end && arg.compare(0, 6, "--caps") == 0) {
            cl.opt.caps = value_of(i, arg, "--caps");
        } else if (!options_end && arg.compare(0, 6, "--mode") == 0) {
            cl.opt.mode = value_of(i, arg, "--mode");
        } else if (!options_end && arg == "--raw") {
            cl.opt.raw = true;
        } else if (!options_end && (arg == "-n" || arg.compare(0, 7, "--count") == 0)) {
            // The name passed on is the spelling the user chose, so a message about a missing
            // value names the option as it was typed.
            cl.opt.count = parse_count(value_of(i, arg, arg == "-n" ? "-n" : "--count"));
        } else if (!options_end && (arg == "-o" || arg.compare(0, 8, "--output") == 0)) {
            cl.opt.output = value_of(i, arg, arg == "-o" ? "-o" : "--output");
            // An empty output means "nowhere" further on, so an empty name is refused here instead
            // of quietly recording to no file.
            if (cl.opt.output.empty()) {
                throw kavo_ctl::usage_error("-o needs a file name, or - for standard output");
            }
        } else if (!options_end && arg.size() > 1 && arg[0] == '-') {
            // Comes after all known options, so whatever still starts with a dash is unknown. A
            // lone "-" is too short for this test and counts as a plain argument.
            throw kavo_ctl::usage_error("unknown option " + arg);
        } else if (cl.command.empty()) {
            // The first plain word is the command, later ones are its arguments. How many of them
            // are allowed is checked by the command itself.
            cl.command = arg;
        } else {
            cl.opt.args.push_back(arg);
        }
    }
    // These checks wait until the whole line is read, because an option may stand before the
    // command it belongs to. An option the command would ignore is an error, so the user learns
    // that it has no effect.
    if (cl.opt.json && cl.command != "props" && cl.command != "list") {
        throw kavo_ctl::usage_error("--json applies to props and list only");
    }
    const bool takes_frames = cl.command == "snap" || cl.command == "record";
    if ((!cl.opt.caps.empty() || !cl.opt.mode.empty()) && !takes_frames) {
        throw kavo_ctl::usage_error("--caps and --mode apply to snap and record only");
    }
    if (cl.opt.raw && cl.command != "snap") {
        throw kavo_ctl::usage_error("--raw applies to snap only");
    }
    // The defaults tell whether the options were given: parse_count() returns 1 or more, so the
    // initial -1 means no -n, and an empty output means no -o.
    if ((cl.opt.count >= 0 || !cl.opt.output.empty()) && cl.command != "record") {
        throw kavo_ctl::usage_error("-n and -o apply to record only");
    }
    return cl;
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before parse(), as GStreamer takes its own options, such as --gst-debug, out of argv;
    // parse() would refuse them as unknown.
    gst_init(&argc, &argv);
    kavo_ctl::collect_element_log();

    // Maps each name to its function. They share one signature, so main() can call any of them
    // alike, and the value returned becomes the exit status.
    const std::map<std::string, int (*)(const kavo_ctl::options&)> commands{
        {"list", kavo_ctl::list_cameras},   {"props", kavo_ctl::show_properties},
        {"get", kavo_ctl::get_properties},  {"set", kavo_ctl::set_properties},
        {"press", kavo_ctl::press_buttons}, {"snap", kavo_ctl::snap},
        {"record", kavo_ctl::record},
    };
    try {
        const command_line cl = parse(argc, argv);
        // Help and version are answered before a command is looked for, so they work without one
        // and open no camera.
        if (cl.help) {
            std::cout << usage_text;
            return 0;
        }
        if (cl.version) {
            std::cout << "kavo-ctl " << KAVO_VERSION << "\n";
            return 0;
        }
        if (cl.command.empty()) {
            throw kavo_ctl::usage_error("no command given");
        }
        const auto command = commands.find(cl.command);
        if (command == commands.end()) {
            throw kavo_ctl::usage_error("unknown command " + cl.command);
        }
        return command->second(cl.opt);
    } catch (const kavo_ctl::usage_error& e) {
        // A wrong command line gets the message and the usage text with status 2. A `failure` gets
        // its message alone with status 1, since repeating the usage would not help with a camera
        // or a value that was refused.
        std::cerr << "kavo-ctl: " << e.what() << "\n" << usage_text;
        return 2;
    } catch (const kavo_ctl::failure& e) {
        std::cerr << "kavo-ctl: " << e.what() << "\n";
        return 1;
    }
}
