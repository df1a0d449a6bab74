#include "gui/relaunch.h"

#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/process_state.h"
#include "gui/gui_helper.h"
#include "gui/message_box.h"

#include <cstdlib>

ProcessLaunch plainRelaunch(const std::string& executable, const std::vector<std::string>& options)
{
    ProcessLaunch launch;
    launch.program = executable;
    launch.arguments = {executable};
    launch.arguments.insert(launch.arguments.end(), options.begin(), options.end());
    return launch;
}

ProcessLaunch administratorRelaunch(const std::string& executable, const std::vector<std::string>& options)
{
    ProcessLaunch launch;
    launch.program = "pkexec";
    // pkexec refuses to run for a parent that has gone ("Refusing to render
    // service to dead parents."), and main ends at once after starting it.
    launch.needsLivingParent = true;
    // pkexec hands the program a cleaned environment; env puts back what a
    // desktop program needs.
    launch.arguments = {"pkexec", "env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "HOME"}) {
        if (const char* value = std::getenv(name))
            launch.arguments.push_back(std::string(name) + "=" + value);
    }
    if (executable.find('=') != std::string::npos) {
        // env takes every word holding "=" in front of the program for one
        // more setting and has no way to end the settings. A fixed shell
        // line starts such a path instead: the path reaches the shell as
        // its $0, a value the shell never parses.
        launch.arguments.insert(launch.arguments.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
    }
    launch.arguments.push_back(executable);
    launch.arguments.insert(launch.arguments.end(), options.begin(), options.end());
    return launch;
}

void GUIHelper::OnAskRestartWithSudo(wxThreadEvent&)
{
    const int answer = runModal([] {
        return showMessageBox("To share this device the Tallisk Server process will restart with sudo.\n"
                              "When the Tallisk Server restarts, please replug this device\n\n"
                              "Do you want to continue?",
                              "Tallisk USB Server", wxYES_NO | wxICON_QUESTION);
    });
    if (answer == wxYES)
        postThreadEvent(kRestartWithSudoEvent);
}

void GUIHelper::OnRestartWithSudo(wxThreadEvent&)
{
    // pkexec starts the new process in root's home, where this path would
    // name another file: the front end runs on as it is instead.
    if (const std::string relative = relativeRunFile(); !relative.empty()) {
        logMessage(LOG_ERR, "Refused the restart with sudo: %s has no absolute path short enough to pass on",
                   relative.c_str());
        return;
    }
    if (!chooseExitAction())
        return;
    setExitLaunch(administratorRelaunch(executablePath(), runFileOptions()));
    teardown();
}
