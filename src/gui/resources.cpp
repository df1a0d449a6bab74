#include "gui/resources.h"

#include "gui/embedded_resources.h"

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xrc/xmlres.h>

#include <string>

namespace {

std::string toBytes(const wxString& text)
{
    const wxCharBuffer buffer = text.To8BitData();
    return std::string(buffer.data(), buffer.length());
}

} // namespace

wxString getEmbeddedResource(const wxString& name)
{
    for (const EmbeddedResource& resource : embeddedResources()) {
        if (name == wxString::FromUTF8(resource.name.data(), resource.name.size()))
            return wxString::From8BitData(reinterpret_cast<const char*>(resource.bytes), resource.size);
    }
    return {};
}

void initResources()
{
    wxXmlResource::Get()->InitAllHandlers();
    wxInitAllImageHandlers();
    // The toolkit's file system outlives one front end: a second start in
    // the same process replaces the layout instead of adding it twice.
    static bool stored = false;
    if (stored) {
        wxXmlResource::Get()->Unload("memory:gui.xrc");
        wxMemoryFSHandler::RemoveFile("gui.xrc");
    } else {
        wxFileSystem::AddHandler(new wxMemoryFSHandler);
        stored = true;
    }
    const std::string layout = toBytes(getEmbeddedResource("gui.xrc"));
    wxMemoryFSHandler::AddFile("gui.xrc", layout.data(), layout.size());
    wxXmlResource::Get()->Load("memory:gui.xrc");
}

wxBitmap loadEmbeddedBitmap(const wxString& name)
{
    const std::string bytes = toBytes(getEmbeddedResource(name));
    if (bytes.empty())
        return wxBitmap();
    wxMemoryInputStream stream(bytes.data(), bytes.size());
    wxImage image;
    {
        // A resource that is no PNG gives an invalid bitmap, not a log window.
        wxLogNull quiet;
        if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG, -1))
            return wxBitmap();
    }
    return wxBitmap(image, wxBITMAP_SCREEN_DEPTH, 1.0);
}
