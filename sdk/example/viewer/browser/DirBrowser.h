// A small directory chooser drawn with Dear ImGui: the directories of the current directory in
// name order, a way up, a box for typing a new name, and OK / Cancel.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vsk {

class DirBrowser {
public:
    enum Flags : unsigned {
        SELECT_DIRECTORY = 1u << 0,   // choose a directory, not a file (the only kind it lists)
        ENTER_NEW_FILENAME = 1u << 1, // a name box lets the user type a name that need not exist
        NO_STATUS_BAR = 1u << 2,      // no line with the number of entries at the bottom
        CLOSE_ON_ESC = 1u << 3,       // Escape closes the window while it has the focus
    };

    explicit DirBrowser(unsigned flags);

    void setTitle(const std::string& title);
    void setWindowPos(float x, float y);
    void setWindowSize(float w, float h);
    // Lists `dir` (made absolute); a directory that does not exist is replaced by its nearest
    // existing parent, or the working directory.
    void setPwd(const std::filesystem::path& dir);
    const std::filesystem::path& pwd() const {
        return pwd_;
    }

    void open();
    void close();
    bool isOpened() const {
        return opened_;
    }
    // Draws the window while it is open; call once per frame inside an ImGui frame.
    void display();
    // Called with each item's label right after the item is drawn (for a program's trace).
    void setItemNote(std::function<void(const char* label)> note) {
        note_ = std::move(note);
    }

    bool hasSelected() const {
        return selected_;
    }
    // The current directory joined with the chosen or typed name (the directory itself without
    // one).
    std::filesystem::path getSelected() const {
        return selection_;
    }
    void clearSelected();

    // --- what the window's controls do, reachable without a window ---
    const std::vector<std::string>& entries() const {
        return entries_;
    }
    const std::string& listError() const {
        return listError_;
    }
    void goUp();
    void enter(const std::string& name);
    void setName(const std::string& name);
    const std::string& name() const {
        return name_;
    }
    // Takes the current directory joined with the name as the selection and closes.
    void accept();
    const std::string& title() const {
        return title_;
    }
    float posX() const {
        return posX_;
    }
    float posY() const {
        return posY_;
    }
    float width() const {
        return width_;
    }
    float height() const {
        return height_;
    }
    unsigned flags() const {
        return flags_;
    }

    // The directory names in `dir`, sorted; `error` says why it could not be listed.
    static std::vector<std::string> listDirectories(const std::filesystem::path& dir, std::string& error);

private:
    void refresh();
    void note(const char* label) const {
        if (note_)
            note_(label);
    }

    std::function<void(const char*)> note_;

    unsigned flags_;
    std::string title_ = "Directory browser";
    float posX_ = 0, posY_ = 0, width_ = 700, height_ = 450;
    bool placeWindow_ = true; // position and size are applied on the next frame
    bool opened_ = false;
    bool selected_ = false;
    std::filesystem::path pwd_;
    std::filesystem::path selection_;
    std::vector<std::string> entries_;
    std::string listError_;
    std::string name_;
    char nameBuf_[256] = {};
};

} // namespace vsk
