#pragma once
// What the music picker tells the one who presented it: a choice, or none.
#include <filesystem>
#include <vector>

#include "platform/MediaItem.h"

namespace kestrel {

class MediaPicker;

class MediaPickerDelegate {
public:
    // The user chose; the picker offers a single choice, so `items` holds one item. The
    // delegate dismisses the picker.
    virtual void mediaPickerDidPickMediaItems(MediaPicker* picker, const std::vector<MediaItem>& items) = 0;
    // The user chose a file outside the library ("Other file…"); the delegate dismisses
    // the picker.
    virtual void mediaPickerDidPickFile(MediaPicker* picker, const std::filesystem::path& file) = 0;
    // The user closed the picker without choosing; the delegate dismisses it.
    virtual void mediaPickerDidCancel(MediaPicker* picker) = 0;

    virtual ~MediaPickerDelegate() = default;
};

}  // namespace kestrel
