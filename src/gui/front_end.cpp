#include "gui/front_end.h"

#include "foundation/log.h"
#include "gui/gui_helper.h"

#include <wx/init.h>
#include <wx/log.h>

#include <memory>

namespace {

// The toolkit's own messages go to the server's log: a server must never
// stop in a modal box of the toolkit that nobody may be looking at.
class ToolkitLog : public wxLog {
protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override
    {
        const int priority = level <= wxLOG_Error ? LOG_ERR : level == wxLOG_Warning ? LOG_WARNING : LOG_DEBUG;
        logMessage(priority, "%s", text.utf8_str().data());
    }
};

void logToolkitAssertion(const wxString& file, int line, const wxString& function, const wxString& condition,
                         const wxString& message)
{
    logMessage(LOG_WARNING, "Toolkit check failed at %s:%d in %s: %s %s", file.utf8_str().data(), line,
               function.utf8_str().data(), condition.utf8_str().data(), message.utf8_str().data());
}

} // namespace

namespace {

enum class Toolkit { NotStarted, Started, Failed };
Toolkit toolkit = Toolkit::NotStarted;  // main thread only

} // namespace

bool startFrontEndToolkit()
{
    if (toolkit != Toolkit::NotStarted)
        return toolkit == Toolkit::Started;
    // The toolkit owns the object from here; a start that fails deletes it.
    wxApp::SetInstance(new GUIHelper);
    int argc = 1;
    char name[] = "tlusbd";
    char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) {
        logMessage(LOG_ERR, "Desktop front end could not start (no display?), use -o to run headless");
        toolkit = Toolkit::Failed;
        return false;
    }
    wxSetAssertHandler(logToolkitAssertion);
    delete wxLog::SetActiveTarget(new ToolkitLog);
    toolkit = Toolkit::Started;
    return true;
}

bool runFrontEnd()
{
    const bool started = startFrontEndToolkit();
    toolkit = Toolkit::NotStarted;  // the next run starts afresh
    if (!started)
        return false;

    auto& app = static_cast<GUIHelper&>(*wxTheApp);
    app.OnInit();
    app.OnRun();
    app.finishWork();
    app.OnExit();
    wxEntryCleanup();
    return true;
}
