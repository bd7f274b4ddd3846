/*
 * Lets the user walk the directory tree and pick a directory or a name inside one. The state is
 * the current directory pwd_, its cached listing entries_ and the name name_; display draws them
 * each frame and turns clicks into the same goUp, enter, setName and accept calls that a program
 * can make itself. A change of directory goes through setPwd, which also renews the listing.
 * accept stores the result and closes the window, after which the caller polls hasSelected and
 * getSelected.
 */
#include "DirBrowser.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <imgui.h>

namespace fs = std::filesystem;

namespace vsk {

DirBrowser::DirBrowser(unsigned flags) : flags_(flags) {
    std::error_code ec;
    pwd_ = fs::current_path(ec);
}

void DirBrowser::setTitle(const std::string& title) {
    title_ = title;
    placeWindow_ = true;
}

void DirBrowser::setWindowPos(float x, float y) {
    posX_ = x;
    posY_ = y;
    placeWindow_ = true;
}

void DirBrowser::setWindowSize(float w, float h) {
    width_ = w;
    height_ = h;
    placeWindow_ = true;
}

// Climbs until a directory is found: if only "/data" exists, "/data/gone/x" ends at "/data". A
// path that names a regular file likewise gives the directory that holds it.
void DirBrowser::setPwd(const fs::path& dir) {
    std::error_code ec;
    fs::path p = dir.empty() ? fs::current_path(ec) : fs::absolute(dir, ec).lexically_normal();
    if (p.has_relative_path() && p.filename().empty())
        p = p.parent_path(); // "a/b/" names the directory "a/b"
    while (!p.empty() && !fs::is_directory(p, ec)) {
        const fs::path up = p.parent_path();
        // A root is its own parent, so without this test a missing root would loop forever.
        if (up == p) {
            p.clear();
            break;
        }
        p = up;
    }
    if (p.empty())
        p = fs::current_path(ec);
    pwd_ = p;
    refresh();
}

// Lists again because the directory may have changed while the window was closed. An earlier
// selection stays set until clearSelected, so hasSelected can still be true after reopening.
void DirBrowser::open() {
    opened_ = true;
    placeWindow_ = true;
    refresh();
}

void DirBrowser::close() {
    opened_ = false;
}

void DirBrowser::clearSelected() {
    selected_ = false;
    selection_.clear();
}

void DirBrowser::goUp() {
    if (pwd_.has_parent_path() && pwd_.parent_path() != pwd_)
        setPwd(pwd_.parent_path());
}

void DirBrowser::enter(const std::string& name) {
    setPwd(pwd_ / name);
    // The old name belonged to the parent's listing; left in place, accept would join it to the
    // directory just entered.
    setName("");
}

void DirBrowser::setName(const std::string& name) {
    name_ = name;
    // ImGui edits nameBuf_ while accept reads name_, so both are set together. The buffer holds at
    // most 255 bytes; name_ keeps the full text until the user types.
    std::snprintf(nameBuf_, sizeof nameBuf_, "%s", name.c_str());
}

void DirBrowser::accept() {
    // Joining an empty name would add a trailing separator, hence the separate case. The result is
    // not checked for existence, and a typed absolute path replaces pwd_ entirely.
    selection_ = name_.empty() ? pwd_ : pwd_ / name_;
    selected_ = true;
    close();
}

std::vector<std::string> DirBrowser::listDirectories(const fs::path& dir, std::string& error) {
    std::vector<std::string> names;
    error.clear();
    std::error_code ec;
    // With skip_permission_denied, a directory the user may not read gives an empty list and no
    // error text.
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_directory(typeEc))
            names.push_back(it->path().filename().string());
    }
    if (ec)
        error = ec.message();
    std::sort(names.begin(), names.end());
    return names;
}

void DirBrowser::refresh() {
    entries_ = listDirectories(pwd_, listError_);
}

void DirBrowser::display() {
    if (!opened_)
        return;
    // Applied once per request, so that the user can then move and resize the window freely.
    if (placeWindow_) {
        ImGui::SetNextWindowPos(ImVec2(posX_, posY_));
        ImGui::SetNextWindowSize(ImVec2(width_, height_));
        ImGui::SetNextWindowFocus();
        placeWindow_ = false;
    }
    bool keepOpen = true;
    const ImGuiWindowFlags wflags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
    if (!ImGui::Begin(title_.c_str(), &keepOpen, wflags)) {
        // ImGui requires End after every Begin, even when Begin returns false.
        ImGui::End();
        if (!keepOpen)
            close();
        return;
    }
    if ((flags_ & CLOSE_ON_ESC) && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) &&
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
        keepOpen = false;

    const bool up = ImGui::Button("Up");
    note("Up");
    if (up)
        goUp();
    ImGui::SameLine();
    ImGui::TextUnformatted(pwd_.string().c_str());
    ImGui::Separator();

    const float footer = ImGui::GetFrameHeightWithSpacing() * ((flags_ & NO_STATUS_BAR) ? 2.2f : 3.2f);
    // Navigation waits until the child window is finished, because enter and goUp replace entries_
    // while the loop below would still be walking it. The value ".." cannot clash with a real
    // entry, as directory iteration skips it.
    std::string toEnter;
    if (ImGui::BeginChild("##entries", ImVec2(0, -footer), true)) {
        if (ImGui::Selectable("[..]", false, ImGuiSelectableFlags_AllowDoubleClick) &&
            ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
            toEnter = "..";
        if (!listError_.empty())
            ImGui::TextColored(ImVec4(1.0f, 0.4f, 0.4f, 1.0f), "%s", listError_.c_str());
        for (const std::string& e : entries_) {
            const std::string label = "[D] " + e;
            const bool chosen = ImGui::Selectable(label.c_str(), e == name_, ImGuiSelectableFlags_AllowDoubleClick);
            note(label.c_str());
            // The first click of a double click only sets the name; the second enters the
            // directory, which clears the name again.
            if (chosen) {
                if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
                    toEnter = e;
                else
                    setName(e);
            }
        }
    }
    ImGui::EndChild();
    if (toEnter == "..")
        goUp();
    else if (!toEnter.empty())
        enter(toEnter);

    if (flags_ & ENTER_NEW_FILENAME) {
        ImGui::TextUnformatted("Name");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(-1.0f);
        const bool typed = ImGui::InputText("##name", nameBuf_, sizeof nameBuf_);
        note("Name");
        if (typed)
            name_ = nameBuf_;
    }
    const bool ok = ImGui::Button("OK", ImVec2(80 * ImGui::GetIO().FontGlobalScale, 0));
    note("OK");
    if (ok)
        accept();
    ImGui::SameLine();
    const bool cancel = ImGui::Button("Cancel", ImVec2(80 * ImGui::GetIO().FontGlobalScale, 0));
    note("Cancel");
    if (cancel)
        keepOpen = false;
    if (!(flags_ & NO_STATUS_BAR))
        ImGui::Text("%zu directories", entries_.size());
    ImGui::End();
    if (!keepOpen)
        close();
}

} // namespace vsk
