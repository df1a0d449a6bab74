// The front end's layout and images, carried inside the executable.
#pragma once

#include <wx/bitmap.h>
#include <wx/string.h>

// The named resource's bytes, one character per byte (ISO-8859-1), so the
// string is as long as the resource; empty for any other name.
wxString getEmbeddedResource(const wxString& name);

// Registers the layout and image handlers and loads "gui.xrc" through the
// in-memory file system. Once, before any window exists.
void initResources();

// The named PNG resource as a bitmap; invalid when there is no such PNG.
wxBitmap loadEmbeddedBitmap(const wxString& name);
