// dvrcore-inspect over install trees: the plug-ins listed in the core's load
// order, each refusal with the core's own line (the real core, run over the same
// tree, prints the same lines), a crash or hang in Load reported for its plug-in
// alone, and the JSON listing parsed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dvrcore_plugin.h"
#include "plugin_probe.h"

namespace {

using namespace plugin_probe;
namespace fs = std::filesystem;
namespace pt = boost::property_tree;

// The two streams are kept apart because the JSON listing must parse as it stands, while the usage
// text is looked for in errors only.
struct InspectorRun {
    int status = -1;    // exit status; -1 when killed or not run
    std::string output; // standard output alone
    std::string errors;
};

// Runs the inspector (or `program`) with `args` in `workdir` (empty: this
// process's); killed after two minutes.
InspectorRun RunInspector(const std::vector<std::string>& args,
                          const std::string& program = DVRCORE_INSPECT_TOOL,
                          const std::string& workdir = "") {
    // argp points into the strings that argv owns, so argv must not change once argp is filled.
    // execv needs the closing null pointer. Everything is built before fork, which leaves the
    // child only system calls to make.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);

    InspectorRun run;
    int out[2], err[2];
    if (pipe(out) != 0) return run;
    // A failed pipe returns the untouched run, whose status of -1 matches no exit status that a
    // test expects.
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipe ends are copied onto descriptors 1 and 2 and the four originals closed, so the
        // program starts with the streams alone and holds no spare write end.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        // 126 and 127 follow the shell's habit for a program that could not be started, and differ
        // from the 0, 1 and 2 the tests expect. _exit leaves the parent's copied stdio buffers and
        // exit handlers alone.
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
        execv(argp[0], argp.data());
        _exit(127);
    }
    // The parent has to give up its write ends: while it held them, read would never report end of
    // file and the loop below would wait out the whole deadline.
    close(out[1]);
    close(err[1]);
    // One deadline covers the whole run, so a program that keeps printing cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Both pipes are drained together. Reading one to its end first could block the program on the
    // other once that pipe's buffer is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.output, &run.errors};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // A poll result of 0 (time is up) or -1 (an error) ends the run by SIGKILL. The time left
        // is at most 120000 ms, so it fits an int.
        if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not only POLLIN: a pipe whose writers are gone may report
            // just POLLHUP, and the read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                continue;
            }
            // End of file and a read error both finish this stream. poll ignores a negative
            // descriptor, so the other stream can go on alone.
            close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    // Only a killed run leaves descriptors open here; after a normal end both are already -1.
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int raw = 0;
    // Reaps the child in either case, so no zombie is left. Death by a signal, ours or another,
    // becomes -1.
    waitpid(pid, &raw, 0);
    run.status = !killed && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// The listing's plug-ins by file name; fails the test when it is no JSON.
std::map<std::string, pt::ptree> ParsePlugins(const std::string& json) {
    // Files of the same name in different folders would share one key, the later replacing the
    // earlier. Callers compare the size with the number of plug-ins installed, which shows such a
    // loss.
    std::map<std::string, pt::ptree> plugins;
    pt::ptree document;
    std::istringstream in(json);
    try {
        // A parse error is recorded as a non-fatal failure and an empty map is returned, so the
        // caller's own size or count check is what stops the test.
        pt::read_json(in, document);
    } catch (const pt::json_parser_error& error) {
        ADD_FAILURE() << "not JSON: " << error.what() << "\n" << json;
        return plugins;
    }
    const auto list = document.get_child_optional("plugins");
    if (!list) {
        ADD_FAILURE() << "no plug-in list:\n" << json;
        return plugins;
    }
    // The elements of a JSON array have empty keys in a property tree, so the name must come from
    // the element's "file" value.
    for (const auto& [key, plugin] : *list) plugins[plugin.get<std::string>("file", "")] = plugin;
    return plugins;
}

// Reads a JSON array of strings in its order. An absent key gives an empty vector, which the
// comparison with a non-empty list then reports.
std::vector<std::string> Strings(const pt::ptree& plugin, const std::string& key) {
    std::vector<std::string> values;
    const auto list = plugin.get_child_optional(key);
    if (!list) return values;
    for (const auto& [unused, value] : *list) values.push_back(value.data());
    return values;
}

// One file of the tree and what the inspector must say about it.
struct Entry {
    const char* built; // test plug-in, or nullptr for a text file
    const char* folder;
    const char* as;
    // Counted from 1, so the 0 that the test reads for a missing position matches no entry.
    int position; // in the core's load order
    const char* status;
    std::string message;  // exact; for the text file the loader's text is appended
    const char* identity; // nullptr when Load did not return
    // Decimal text, where identity is hexadecimal: 0x00110000 goes with 17 (0x11) and 0x01000000
    // with 256 (0x100). The core's own identity, 0x80000000, goes with 0.
    const char* slot;
    bool untrusted = false; // writable by others
};

// Good plug-ins and one of each fault, with their load-order positions in the
// tree that also holds crash.so and hang.so. `dir` is the canonical install
// folder: the trust rule's messages name paths.
std::vector<Entry> TreeOfFaults(const std::string& dir) {
    // Ten entries, three loaded and seven refused. The plugins folder comes before
    // protected-plugins, by name within each, apart from the marked file. beta.so is built from
    // the same library as alpha.so and sorts after it, so beta.so is the duplicate. Renaming a
    // file can therefore change its position and also which one of a pair is refused. Positions 4
    // and 9 are left free for crash.so and hang.so.
    return {
        {"probe_plain1", "plugins", "alpha.so", 2, "loaded", "", "0x00110000", "17"},
        {"probe_plain1", "plugins", "beta.so", 3, "refused",
         "plugin beta.so ID 0x00110000 already loaded", "0x00110000", "17"},
        {"probe_slot256", "plugins", "gamma.so", 7, "refused",
         "plugin gamma.so ID 0x01000000 exceeds the log level array size, set LogLevelArraySize "
         "to 0xfff",
         "0x01000000", "256"},
        {"probe_plain2", "plugins", "delta.so", 5, "refused",
         "plugin delta.so refused: " + dir + "/plugins/delta.so is writable by other users",
         nullptr, nullptr, true},
        {nullptr, "plugins", "epsilon.so", 6, "refused",
         "Core: Failed to load plugin 'epsilon.so': ", nullptr, nullptr},
        {"probe_noload", "protected-plugins", "eta.so", 8, "refused",
         "Core: Failed to load plugin: eta.so (missing symbol)", nullptr, nullptr},
        {"probe_coreid", "protected-plugins", "theta.so", 12, "refused",
         "plugin theta.so ID 0x80000000 already loaded", "0x80000000", "0"},
        {"probe_loaderr", "protected-plugins", "iota.so", 10, "refused",
         "plugin iota.so load returned 0 error 7", "0x00150000", "21"},
        {"probe_plain3", "protected-plugins", "kappa.so", 11, "loaded", "", "0x00130000", "19"},
        // The marker puts it first, from the protected folder.
        {"probe_first", "protected-plugins", "wobnixfirst.so", 1, "loaded", "", "0x00060000", "6"},
    };
}

// The folders must exist already; entries may come in any sequence, since load order follows from
// folders and names.
void Install(const CoreInstall& install, const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        const std::string path = install.InstallDir() + "/" + entry.folder + "/" + entry.as;
        if (entry.built == nullptr) {
            // The temporary stream closes at the end of the statement, so the text is written
            // before chmod. Mode 0644 keeps the file unwritable by others whatever the umask, so
            // that the trust rule does not refuse it before the loader can.
            std::ofstream(path) << "not a library\n";
            chmod(path.c_str(), 0644);
        } else {
            install.AddPlugin(entry.built, entry.folder, entry.as);
        }
        // Done last, when the file is in place. In 0757 the final 7 gives others write permission,
        // while the group's 5 does not.
        if (entry.untrusted) chmod(path.c_str(), 0757);
    }
}

// The loader's wording belongs to the system and can differ between machines, so it is fetched at
// run time for the very path the inspector tries.
std::string Expected(const Entry& entry, const std::string& dir) {
    if (entry.built != nullptr) return entry.message;
    return entry.message + LoaderError(dir + "/" + entry.folder + "/" + entry.as);
}

TEST(Inspector, ListsEveryFaultWithTheCoresMessageAndExitsOne) {
    CoreInstall install;
    // Paths are compared as exact strings, so a symbolic link on the way to the install folder has
    // to be resolved first.
    const std::string dir = fs::canonical(install.InstallDir()).string();
    std::vector<Entry> entries = TreeOfFaults(dir);
    // A crash and a hang in Load: each reported, and the listing goes on.
    entries.push_back({"inspect_crash", "plugins", "crash.so", 4, "crashed", "", nullptr, nullptr});
    // Together with crash.so this makes twelve entries and fills the two gaps in the load order.
    entries.push_back(
        {"inspect_hang", "protected-plugins", "hang.so", 9, "hung", "", nullptr, nullptr});
    Install(install, entries);

    // The tree is listed twice, as JSON and as text, and both must exit 1 since some plug-ins did
    // not load.
    const InspectorRun json = RunInspector({"--prefix", install.Root(), "--json"});
    EXPECT_EQ(json.status, 1) << json.output << json.errors;
    const auto plugins = ParsePlugins(json.output);
    ASSERT_EQ(plugins.size(), entries.size()) << json.output;

    const InspectorRun text = RunInspector({"--prefix", install.Root()});
    EXPECT_EQ(text.status, 1);

    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.as);
        const auto found = plugins.find(entry.as);
        ASSERT_NE(found, plugins.end()) << json.output;
        const pt::ptree& plugin = found->second;
        // The values given to get stand in for absent keys and are chosen to differ from the
        // expected ones, so a missing key fails the comparison instead of throwing.
        EXPECT_EQ(plugin.get<int>("position", 0), entry.position);
        EXPECT_EQ(plugin.get<std::string>("path", ""), dir + "/" + entry.folder + "/" + entry.as);
        EXPECT_EQ(plugin.get<std::string>("status", ""), entry.status);
        // The flag is true for crashed and hung plug-ins too: everything but "loaded" counts as
        // refused.
        EXPECT_EQ(plugin.get<std::string>("refused", ""),
                  std::string(entry.status) == "loaded" ? "false" : "true");
        // An entry with nullptr expects "none", which get returns only if the listing leaves the
        // key out altogether.
        EXPECT_EQ(plugin.get<std::string>("identity", "none"),
                  entry.identity != nullptr ? entry.identity : "none");
        EXPECT_EQ(plugin.get<std::string>("slot", "none"),
                  entry.slot != nullptr ? entry.slot : "none");
        // Only refusals have an exact message to compare. The crash and the hang are checked after
        // the loop by the start of their text lines.
        if (std::string(entry.status) == "refused") {
            const std::string message = Expected(entry, dir);
            EXPECT_EQ(plugin.get<std::string>("message", ""), message);
            EXPECT_NE(text.output.find("   refused: " + message + "\n"), std::string::npos)
                << text.output;
        }
    }
    EXPECT_EQ(plugins.at("beta.so").get<std::string>("sameIdentityAs", ""),
              dir + "/plugins/alpha.so");
    EXPECT_EQ(plugins.at("crash.so").get<int>("signal", 0), SIGABRT);
    // The 6 is SIGABRT's number on Linux, the signal checked in the JSON just above.
    EXPECT_NE(text.output.find("crashed: Load crashed with signal 6 "), std::string::npos);
    EXPECT_NE(text.output.find("hung: Load did not return within"), std::string::npos);
    // The crash ended only the child: everything after it is listed.
    EXPECT_EQ(plugins.at("kappa.so").get<std::string>("status", ""), "loaded");
}

// crash.so and hang.so stay out of this tree because the real core loads it too. Later plug-ins
// move up as a result, so positions are not compared here.
TEST(Inspector, TheCorePrintsTheSameRefusals) {
    CoreInstall install;
    const std::string dir = fs::canonical(install.InstallDir()).string();
    const std::vector<Entry> entries = TreeOfFaults(dir);
    Install(install, entries);
    install.WriteWorkFile("core.xml", CoreDocument()); // the level-50 lines too

    const InspectorRun run = RunInspector({"--prefix", install.Root(), "--json"});
    EXPECT_EQ(run.status, 1);
    const auto plugins = ParsePlugins(run.output);

    CoreProcess core(install, Terminal());
    ASSERT_TRUE(Started(core));
    // The core is stopped before its output is searched, so lines it printed late are not missed.
    EXPECT_EQ(Stop(core), 0) << core.Output() << core.Errors();
    int refused = 0;
    for (const auto& [file, plugin] : plugins) {
        SCOPED_TRACE(file);
        if (plugin.get<std::string>("status", "") != "refused") continue;
        ++refused;
        EXPECT_NE(CoreLineColour(core.Output(), plugin.get<std::string>("message", "")), -1)
            << core.Output();
    }
    // Without this count the loop would also pass on an empty listing. The seven are beta, gamma,
    // delta, epsilon, eta, theta and iota.
    EXPECT_EQ(refused, 7);
}

// Four plug-ins that all load, so the exit status is 0 and the checks go to the reported details.
TEST(Inspector, DecodesWhatGoodPluginsReport) {
    CoreInstall install;
    install.AddPlugin("probe_key16", "plugins", "keyed.so");
    install.AddPlugin("probe_loadonly", "plugins", "loadonly.so");
    install.AddPlugin("probe_slot255", "protected-plugins", "slot255.so");
    // A name that JSON has to escape, with a byte that is not UTF-8.
    install.AddPlugin("probe_plain4", "protected-plugins", "odd \"name\"\\\xff.so");

    const InspectorRun run = RunInspector({"--prefix", install.Root(), "--json"});
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    const auto plugins = ParsePlugins(run.output);
    ASSERT_EQ(plugins.size(), 4u) << run.output;

    const pt::ptree& keyed = plugins.at("keyed.so");
    EXPECT_EQ(keyed.get<std::string>("identity", ""), "0x00420000");
    // The dot is the property tree's path separator: this reads the member EVENT_CLASS_5 inside
    // masks. The JSON shows a zero mask as 0x0, while the text form below names only
    // EVENT_CLASS_5.
    EXPECT_EQ(keyed.get<std::string>("masks.EVENT_CLASS_5", ""), "0x10");
    EXPECT_EQ(keyed.get<std::string>("masks.EVENT_LOG", ""), "0x0");
    // The expected list is expanded from the plug-in header's own macro, so an entry point added
    // there is expected here too, in the header's order.
    EXPECT_EQ(Strings(keyed, "entries"),
              (std::vector<std::string>{DVRCORE_ENTRY_POINTS(DVRCORE_ENTRY_NAME)}));
    const pt::ptree& loadonly = plugins.at("loadonly.so");
    EXPECT_EQ(Strings(loadonly, "entries"), std::vector<std::string>{"Load"});
    EXPECT_EQ(loadonly.get<std::string>("flags.wantsWorker", ""), "true");
    EXPECT_EQ(loadonly.get<std::string>("flags.wantsReader", ""), "true");
    EXPECT_EQ(loadonly.get<std::string>("flags.wantsWrite", ""), "true");
    EXPECT_EQ(keyed.get<std::string>("flags.wantsWorker", ""), "false");
    const pt::ptree& slot255 = plugins.at("slot255.so");
    // The highest slot that loads; slot 256 in the tree of faults is refused as beyond the array.
    EXPECT_EQ(slot255.get<std::string>("slot", ""), "255");
    EXPECT_EQ(slot255.get<std::string>("defaultLevel", ""), "30");
    // keyed.so and loadonly.so take 1 and 2 from the plugins folder, and the odd name takes 3.
    EXPECT_EQ(slot255.get<int>("position", 0), 4); // "odd..." sorts before "slot255.so"
    // The quotes and the backslash come back unchanged after parsing; the byte 0xff is replaced by
    // a question mark.
    ASSERT_EQ(plugins.count("odd \"name\"\\?.so"), 1u) << run.output;

    const InspectorRun text = RunInspector({"--prefix", install.Root()});
    EXPECT_EQ(text.status, 0);
    // Slot 66 is 0x42, the upper half of the identity.
    EXPECT_NE(text.output.find("   identity 0x00420000, slot 66, default level 0\n"
                               "   masks EVENT_CLASS_5=0x10\n"
                               "   flags none\n"),
              std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("   flags wantsWorker wantsReader wantsWrite\n   entries Load\n"),
              std::string::npos);
}

// Where the inspector looks, and its answers to bad usage.
struct UsageCase {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores and
    // must be unique.
    const char* name;
    // "@ROOT" starts a path in the tree's root, "@CORE" one at its core, "@LIB" is
    // the tree's plug-in.
    std::vector<std::string> args;
    int status;
    bool listsTree; // the tree's one plug-in is listed
};

class InspectorUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(InspectorUsage, AnswersAsDocumented) {
    CoreInstall install;
    install.AddPlugin("probe_plain1", "plugins", "one.so");
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args) {
        // Placeholders are needed because the cases are made before any tree exists. rfind at
        // position 0 tests for a prefix, and substr(5) keeps what follows it: "@ROOT/none" becomes
        // the root plus "/none".
        if (arg.rfind("@ROOT", 0) == 0) {
            args.push_back(install.Root() + arg.substr(5));
        } else if (arg.rfind("@CORE", 0) == 0) {
            args.push_back(install.Executable() + arg.substr(5));
        } else if (arg == "@LIB") {
            args.push_back(install.PluginDir() + "/one.so");
        } else {
            args.push_back(arg);
        }
    }
    const InspectorRun run = RunInspector(args);
    EXPECT_EQ(run.status, GetParam().status) << run.output << run.errors;
    // The newline ties the match to the end of a line, and the comparison works both ways: cases
    // with listsTree false must not list the plug-in.
    EXPECT_EQ(run.output.find("one.so\n") != std::string::npos, GetParam().listsTree) << run.output;
    if (GetParam().status == 2) {
        EXPECT_NE(run.errors.find("usage: dvrcore-inspect"), std::string::npos);
    }
}

// Status 2 covers paths that do not fit as well as malformed options: a missing prefix, a missing
// core, or a folder given as the core. Status 1 is kept for plug-ins that do not load.
INSTANTIATE_TEST_SUITE_P(
    Inspector, InspectorUsage,
    ::testing::Values(
        UsageCase{"prefix", {"--prefix", "@ROOT"}, 0, true},
        UsageCase{"core", {"--core", "@CORE"}, 0, true}, UsageCase{"library", {"@LIB"}, 0, true},
        UsageCase{"help", {"--help"}, 0, false}, UsageCase{"unknown_option", {"--bogus"}, 2, false},
        UsageCase{"prefix_without_value", {"--prefix"}, 2, false},
        UsageCase{"prefix_and_core", {"--prefix", "@ROOT", "--core", "@CORE"}, 2, false},
        UsageCase{"library_and_prefix", {"--prefix", "@ROOT", "@LIB"}, 2, false},
        UsageCase{"two_libraries", {"@LIB", "@LIB"}, 2, false},
        UsageCase{"missing_prefix", {"--prefix", "@ROOT/none"}, 2, false},
        UsageCase{"missing_core", {"--core", "@CORE.none"}, 2, false},
        UsageCase{"core_is_a_folder", {"--core", "@ROOT"}, 2, false}),
    [](const ::testing::TestParamInfo<UsageCase>& test) { return std::string(test.param.name); });

TEST(Inspector, WithoutOptionsListsTheTreeItIsInstalledIn) {
    CoreInstall install;
    install.AddPlugin("probe_plain1", "protected-plugins", "one.so");
    install.AddPlugin("probe_loaderr", "plugins", "bad.so");
    const std::string bin = install.Root() + "/bin";
    fs::create_directory(bin);
    // A copy, since a link could be resolved back to the folder the tool was built in. With no
    // option and no working folder given, its own place in bin is what leads it to this tree.
    fs::copy_file(DVRCORE_INSPECT_TOOL, bin + "/dvrcore-inspect");
    const InspectorRun run = RunInspector({"--json"}, bin + "/dvrcore-inspect");
    EXPECT_EQ(run.status, 1) << run.output << run.errors;
    const auto plugins = ParsePlugins(run.output);
    // One plug-in sits in each folder, so two entries show that both folders were searched.
    ASSERT_EQ(plugins.size(), 2u) << run.output;
    EXPECT_EQ(plugins.at("one.so").get<std::string>("status", ""), "loaded");
    EXPECT_EQ(plugins.at("bad.so").get<std::string>("message", ""),
              "plugin bad.so load returned 0 error 7");
}

TEST(Inspector, ASingleFileIsJudgedAlone) {
    CoreInstall install;
    install.AddPlugin("probe_plain1", "plugins", "one.so");
    // A relative path is the inspector's working folder's, though Load runs elsewhere.
    const InspectorRun relative =
        RunInspector({"--json", "plugins/one.so"}, DVRCORE_INSPECT_TOOL, install.InstallDir());
    EXPECT_EQ(relative.status, 0) << relative.output;
    const auto one = ParsePlugins(relative.output);
    // Stops here if the name is absent, because at would throw on the next line.
    ASSERT_EQ(one.count("one.so"), 1u) << relative.output;
    EXPECT_EQ(one.at("one.so").get<std::string>("identity", ""), "0x00110000");

    // Not there: the trust rule cannot examine it, as the core could not.
    const std::string missing = fs::canonical(install.PluginDir()).string() + "/none.so";
    const InspectorRun run = RunInspector({"--json", missing});
    // A missing library counts as a refused plug-in and gives 1, unlike a missing prefix or core,
    // which is a usage error and gives 2.
    EXPECT_EQ(run.status, 1);
    const auto plugins = ParsePlugins(run.output);
    ASSERT_EQ(plugins.count("none.so"), 1u) << run.output;
    EXPECT_EQ(plugins.at("none.so").get<std::string>("message", ""),
              "plugin none.so refused: " + missing +
                  " cannot be examined: No such file or directory");
}

} // namespace
