#include "gui/relaunch.h"

#include "foundation/platform.h"
#include "foundation/process_state.h"
#include "gui/gui_helper.h"
#include "gui/message_box.h"

#include <cstdlib>

ProcessLaunch administratorRelaunch(const std::string& executable)
{
    ProcessLaunch launch;
    launch.program = "pkexec";
    launch.arguments = {"pkexec"};
    // pkexec hands the program a cleaned environment; env puts back what a
    // desktop program needs. env would take a path holding "=" for one more
    // setting, so such a path is started without them.
    if (executable.find('=') == std::string::npos) {
        launch.arguments.emplace_back("env");
        for (const char* name : {"DISPLAY", "XAUTHORITY", "HOME"}) {
            if (const char* value = std::getenv(name))
                launch.arguments.push_back(std::string(name) + "=" + value);
        }
    }
    launch.arguments.push_back(executable);
    return launch;
}

void GUIHelper::OnAskRestartWithSudo(wxThreadEvent&)
{
    const int answer = showMessageBox("To share this device the Tallisk Server process will restart with sudo.\n"
                                      "When the Tallisk Server restarts, please replug this device\n\n"
                                      "Do you want to continue?",
                                      "Tallisk USB Server", wxYES_NO | wxICON_QUESTION);
    if (answer == wxYES)
        postThreadEvent(kRestartWithSudoEvent);
}

void GUIHelper::OnRestartWithSudo(wxThreadEvent&)
{
    setExitLaunch(administratorRelaunch(executablePath()));
    teardown();
}
