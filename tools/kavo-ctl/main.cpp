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

const char* const usage_text = R"(usage: kavo-ctl [-s SERIAL] COMMAND [ARGS...]

commands:
  list                     every camera: serial, model, node and the caps it offers
  props [--json]           every property: type, value, default, range, step, unit
  get NAME...              print NAME=VALUE for each property
  set NAME=VALUE...        check every value against its range, then write them
  press NAME...            press buttons, e.g. TriggerSoftware
  snap [--caps CAPS] FILE  one frame to a PNG file

options:
  -s, --serial SERIAL      the camera to use (default: the first one found)
  --json                   props: JSON instead of a table
  --caps CAPS              snap: the caps to ask the camera for
  -h, --help               this text

Exit status: 0 done, 1 the camera or a value was refused (the message says
why), 2 the command line is wrong.
)";

struct command_line {
    std::string command;
    kavo_ctl::options opt;
    bool help = false;
};

// Options go anywhere: before the command, after it, between its arguments.
command_line parse(int argc, char** argv)
{
    command_line cl;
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
            cl.opt.serial = arg.substr(2);
        } else if (!options_end && arg.compare(0, 8, "--serial") == 0) {
            cl.opt.serial = value_of(i, arg, "--serial");
        } else if (!options_end && arg == "--json") {
            cl.opt.json = true;
        } else if (!options_end && arg.compare(0, 6, "--caps") == 0) {
            cl.opt.caps = value_of(i, arg, "--caps");
        } else if (!options_end && arg.size() > 1 && arg[0] == '-') {
            throw kavo_ctl::usage_error("unknown option " + arg);
        } else if (cl.command.empty()) {
            cl.command = arg;
        } else {
            cl.opt.args.push_back(arg);
        }
    }
    if (cl.opt.json && cl.command != "props") {
        throw kavo_ctl::usage_error("--json applies to props only");
    }
    if (!cl.opt.caps.empty() && cl.command != "snap") {
        throw kavo_ctl::usage_error("--caps applies to snap only");
    }
    return cl;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    kavo_ctl::collect_element_log();

    const std::map<std::string, int (*)(const kavo_ctl::options&)> commands{
        {"list", kavo_ctl::list_cameras},   {"props", kavo_ctl::show_properties},
        {"get", kavo_ctl::get_properties},  {"set", kavo_ctl::set_properties},
        {"press", kavo_ctl::press_buttons}, {"snap", kavo_ctl::snap},
    };
    try {
        const command_line cl = parse(argc, argv);
        if (cl.help) {
            std::cout << usage_text;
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
        std::cerr << "kavo-ctl: " << e.what() << "\n" << usage_text;
        return 2;
    } catch (const kavo_ctl::failure& e) {
        std::cerr << "kavo-ctl: " << e.what() << "\n";
        return 1;
    }
}
