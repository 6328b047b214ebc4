// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim_fixture.h"

#include <dirent.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kavo_test
{
namespace
{

// Connects a test to the virtual camera driver through environment variables and temporary files.
// camera() and config() build the JSON, sim_config writes it to a file named in
// TEGRACAM_SIM_CONFIG, and sim_trace names a log in TEGRACAM_SIM_TRACE and reads it back. Both
// guards save the variable's old value when created and put it back when destroyed, so two guards
// on one variable must end in reverse order. The environment belongs to the whole process, and a
// child that inherits it gets the same configuration and trace.
std::optional<std::string> get_env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// An unset variable and an empty one stay distinct: nullopt removes the name, an empty string sets
// it to empty.
void restore_env(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// mkstemps fills in the six X in place, so the template is copied to a writable buffer that ends
// in NUL, and it needs the suffix length because the X do not stand last. The file already exists,
// empty, when the name is returned; removing it is left to the caller.
std::string temp_file(const char* stem, const char* suffix)
{
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the path would start at the root directory.
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX" + suffix;
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = mkstemps(buf.data(), static_cast<int>(std::strlen(suffix)));
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file from " + templ);
    close(fd);
    return buf.data();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A listing of /dev makes the driver compare the configuration file with what it
// last read; afterwards it reflects the new file.
void touch_dev_listing()
{
    if (DIR* d = opendir("/dev"))
        closedir(d);
}

} // namespace

bool sim_loaded()
{
    // The walk stops at the first callback that returns non-zero and passes that value on. Part of
    // the path is enough, so the directory of the library does not matter.
    return dl_iterate_phdr(
               [](dl_phdr_info* info, size_t, void*) {
                   return info->dlpi_name && std::strstr(info->dlpi_name, "libtegracam_sim") ? 1
                                                                                             : 0;
               },
               nullptr) != 0;
}

nlohmann::json camera(const std::string& node, const std::string& serial)
{
    using nlohmann::json;
    return json{
        {"node", node},
        {"serial", serial},
        {"model", "MIPI-CAM 33M"},
        {"manufacturer", "Kavo"},
        {"valid", true},
        {"line_trim", false},
        {"modes", json::parse(R"([
            { "width": 1920, "height": 1080, "pixel_format": "RG10", "raw_fourcc": "RGDP",
              "framerate_factor": 1000000, "min_fps": 1.0, "max_fps": 60.0 },
            { "width": 1280, "height": 720, "pixel_format": "RG10", "raw_fourcc": "RGDP",
              "framerate_factor": 1000000, "min_fps": 1.0, "max_fps": 120.0 },
            { "width": 1920, "height": 1080, "pixel_format": "GREY", "raw_fourcc": 0,
              "framerate_factor": 1000000, "min_fps": 1.0, "max_fps": 60.0 }
        ])")},
        {"controls", json::parse(R"([
            { "id": "0x009a2009", "name": "Gain", "type": "integer", "min": 0, "max": 480, "step": 1, "default": 0 },
            { "id": "0x009a200a", "name": "Exposure", "type": "integer64", "min": 13, "max": 1000000, "step": 1, "default": 10000 },
            { "id": "0x0098300f", "name": "Black Level", "type": "integer", "min": 0, "max": 255, "step": 1, "default": 16 },
            { "id": "0x00981001", "name": "Trigger Mode", "type": "menu", "min": 0, "max": 1, "default": 0, "menu": ["Off", "On"] },
            { "id": "0x00981002", "name": "Trigger Source", "type": "menu", "min": 0, "max": 3, "default": 0,
              "menu": ["Software", "Line 1", null, "Line 3"] },
            { "id": "0x00981003", "name": "Trigger Software", "type": "button" },
            { "id": "0x00981004", "name": "Strobe Duration", "type": "integer", "min": 0, "max": 100000, "step": 1, "default": 1000 },
            { "id": "0x00981005", "name": "Offset X", "type": "integer", "min": 0, "max": 4096, "step": 16, "default": 0 },
            { "id": "0x00981006", "name": "Offset Y", "type": "integer", "min": 0, "max": 4096, "step": 2, "default": 0 },
            { "id": "0x00981007", "name": "Flip Horizontal", "type": "boolean", "default": 0 },
            { "id": "0x00983101", "name": "Exposure Ratio", "type": "integer", "min": 0, "max": 1000, "step": 1, "default": 100 }
        ])")},
        {"faults", json::object()},
    };
}

nlohmann::json config(std::vector<nlohmann::json> cameras)
{
    return nlohmann::json{
        {"pace", "realtime"}, {"fill", "pattern"}, {"cameras", std::move(cameras)}};
}

std::string test_kernel()
{
    return get_env("KAVO_TEST_KERNEL").value_or("");
}

bool test_kernel_orphans()
{
    // Only the exact text 4.9 answers false, so a run without a profile counts as one that
    // orphans.
    return test_kernel() != "4.9";
}

namespace
{

// The run's kernel profile, unless the test chose one itself.
std::string config_text(const nlohmann::json& cfg)
{
    const std::string kernel = test_kernel();
    // A configuration that is not an object is written as it is, since adding a key to an array,
    // for example, would throw.
    if (kernel.empty() || !cfg.is_object() || cfg.contains("kernel"))
        return cfg.dump(2);
    nlohmann::json with = cfg;
    with["kernel"] = kernel;
    return with.dump(2);
}

} // namespace

sim_config::sim_config(const nlohmann::json& cfg)
    : path_(temp_file("kavo-sim-config", ".json")), previous_(get_env("TEGRACAM_SIM_CONFIG"))
{
    // The file is complete before the variable names it, and the listing comes last because it is
    // what makes the driver look.
    write_file(path_, config_text(cfg));
    setenv("TEGRACAM_SIM_CONFIG", path_.c_str(), 1);
    touch_dev_listing();
}

sim_config::~sim_config()
{
    restore_env("TEGRACAM_SIM_CONFIG", previous_);
    std::remove(path_.c_str());
    touch_dev_listing();
}

void sim_config::rewrite(const nlohmann::json& cfg)
{
    // The text goes to a neighbouring file first and rename swaps it in as one step, so a reader
    // finds either the old configuration or the new one, whole.
    const std::string next = path_ + ".next";
    write_file(next, config_text(cfg));
    if (std::rename(next.c_str(), path_.c_str()) != 0)
        throw std::runtime_error("cannot replace " + path_);
    touch_dev_listing();
}

sim_trace::sim_trace()
    : path_(temp_file("kavo-sim-trace", ".log")), previous_(get_env("TEGRACAM_SIM_TRACE"))
{
    setenv("TEGRACAM_SIM_TRACE", path_.c_str(), 1);
}

sim_trace::~sim_trace()
{
    restore_env("TEGRACAM_SIM_TRACE", previous_);
    std::remove(path_.c_str());
}

std::vector<std::string> sim_trace::lines() const
{
    // The file is opened afresh on each call, so lines added by a child process since the last
    // call show up too. A file that cannot be opened gives an empty list, just like a silent
    // driver.
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> sim_trace::matching(const std::string& needle) const
{
    std::vector<std::string> out;
    for (auto& line : lines())
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

void sim_trace::clear()
{
    // Empties the file in place and keeps its inode, so a writer that holds it open still writes
    // to the file that lines() reads.
    if (truncate(path_.c_str(), 0) != 0)
        throw std::runtime_error("cannot truncate " + path_);
}

} // namespace kavo_test
