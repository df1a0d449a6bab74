// The log viewer: the log file, followed while it grows, or, when the
// server logs to the system log, this program's lines of the system log.
#include "foundation/log.h"
#include "foundation/platform.h"
#include "foundation/process_spawner.h"
#include "gui/gui_helper.h"
#include "gui/log_watcher.h"

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

wxTextCtrl* logText(wxDialog& viewer)
{
    return XRCCTRL(viewer, "logTextCtrl", wxTextCtrl);
}

// The lines of text; empty lines are dropped.
std::vector<wxString> nonEmptyLines(const wxString& text)
{
    std::vector<wxString> lines;
    std::size_t start = 0;
    while (start < text.length()) {
        std::size_t end = text.find('\n', start);
        if (end == wxString::npos)
            end = text.length();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Calls take with every line of the stream, its line feed included.
void forEachLine(std::FILE* stream, const std::function<void(std::string_view)>& take)
{
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stream)) > 0)
        take(std::string_view(line, static_cast<std::size_t>(length)));
    std::free(line);
}

// This program's lines of the system log, as journalctl shows them, each
// line holding name. The lines pass through a temporary file that only
// this user can read, with a name nobody can guess, and is gone again
// afterwards; nothing when that file cannot be made.
std::optional<std::vector<std::string>> extractSystemLog(const std::string& name)
{
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "tlusbd-log-XXXXXX").string();
    if (error)
        pattern = "/tmp/tlusbd-log-XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    unlink(pattern.c_str());  // the open descriptor is all that is needed
    std::FILE* file = fdopen(fd, "w+");
    if (!file) {
        close(fd);
        return std::nullopt;
    }

    ProcessLaunch journal;
    journal.program = "journalctl";
    journal.arguments = {"journalctl", "--no-pager", "--quiet", "--output=short", "--identifier=" + name};
    runProcess(journal, [&](std::FILE* output) {
        forEachLine(output, [&](std::string_view line) {
            if (line.find(name) != std::string_view::npos)
                std::fwrite(line.data(), 1, line.size(), file);
        });
    });

    std::vector<std::string> lines;
    std::rewind(file);
    forEachLine(file, [&](std::string_view line) {
        if (line.back() == '\n')
            line.remove_suffix(1);
        lines.emplace_back(line);
    });
    std::fclose(file);
    return lines;
}

} // namespace

void GUIHelper::OnViewLog(wxThreadEvent&)
{
    if (logViewer)
        return;  // one viewer at a time: the open one already follows the log
    auto dialog = std::make_unique<wxDialog>();
    if (!frame || !wxXmlResource::Get()->LoadDialog(dialog.get(), frame, "customLogViewer"))
        return;
    logViewer = dialog.get();
    const bool fileMode = !logFilePath().empty();

    Bind(wxEVT_THREAD, &GUIHelper::OnLogChanged, this, kLogChangedEvent);
    postThreadEvent(kLogChangedEvent);
    if (fileMode)
        watcher = std::make_unique<LogWatcher>(logFilePath(), [] { postThreadEvent(kLogChangedEvent); });

    logViewer->Bind(wxEVT_CLOSE_WINDOW, &GUIHelper::OnLogViewerClose, this, XRCID("customLogViewer"));
    if (fileMode)
        logViewer->Bind(wxEVT_BUTTON, &GUIHelper::OnClearLog, this, XRCID("clearButton"));
    else
        XRCCTRL(*logViewer, "clearButton", wxButton)->Hide();
    logViewer->Bind(wxEVT_BUTTON, &GUIHelper::OnCopyLog, this, XRCID("copyButton"));
    logViewer->Bind(wxEVT_BUTTON, &GUIHelper::OnLogViewerCloseButton, this, XRCID("closeButton"));

    logViewer->SetSize(700, 300);
    // Centred as the layout has it, now at its real size.
    logViewer->Centre(wxBOTH);
    runModal([&] { return logViewer->ShowModal(); });
    // Each opening has a dialog of its own; this one is not used again.
    logViewer = nullptr;
}

void GUIHelper::OnLogChanged(wxThreadEvent&)
{
    if (!logViewer)
        return;
    if (logFilePath().empty())
        showSystemLog();
    else
        showLogFile();
}

void GUIHelper::showLogFile()
{
    wxTextCtrl* text = logText(*logViewer);
    const wxString shown = text->GetValue();
    const auto shownLines = static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n'));
    const std::optional<std::string> bytes = readWholeFile(logFilePath());
    if (!bytes)
        return;
    const std::vector<wxString> lines = nonEmptyLines(wxString(bytes->data(), wxConvWhateverWorks, bytes->size()));
    // A file that grew adds its new lines; one that was cut or replaced
    // (fewer lines than shown) is shown anew.
    std::size_t first = shownLines;
    if (shownLines >= lines.size()) {
        text->Clear();
        first = 0;
    }
    wxString added;
    for (std::size_t i = first; i < lines.size(); ++i)
        added << lines[i] << '\n';
    text->AppendText(added);
    text->SetInsertionPointEnd();
}

void GUIHelper::showSystemLog()
{
    wxTextCtrl* text = logText(*logViewer);
    const std::string executable = executablePath();
    const std::string name = executable.substr(executable.find_last_of('/') + 1);
    utsname system{};
    std::optional<std::vector<std::string>> lines;
    if (uname(&system) != 0)
        text->AppendText("uname failed when generating log");
    else
        lines = extractSystemLog(name);
    if (!lines) {
        text->AppendText("Log file cannot be found, it was not generated\n");
        return;
    }
    wxString all;
    for (const std::string& line : *lines)
        all << wxString(line.data(), wxConvWhateverWorks, line.size()) << '\n';
    text->AppendText(all);
}

void GUIHelper::OnLogViewerClose(wxCloseEvent&)
{
    closeLogViewer();
}

void GUIHelper::OnLogViewerCloseButton(wxCommandEvent&)
{
    closeLogViewer();
}

void GUIHelper::closeLogViewer()
{
    Unbind(wxEVT_THREAD, &GUIHelper::OnLogChanged, this, kLogChangedEvent);
    watcher.reset();
    if (logViewer && logViewer->IsModal())
        logViewer->EndModal(0);
}

void GUIHelper::OnClearLog(wxCommandEvent&)
{
    // The logger appends at the end of the file, wherever that now is.
    std::error_code error;
    std::filesystem::resize_file(logFilePath(), 0, error);
    postThreadEvent(kLogChangedEvent);
}

void GUIHelper::OnCopyLog(wxCommandEvent&)
{
    if (!logViewer)
        return;
    wxString copied = logText(*logViewer)->GetValue();
    copied.Replace("\"", "'");
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject(copied));
        wxTheClipboard->Close();
    }
}
