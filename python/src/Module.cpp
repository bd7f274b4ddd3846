// The qvtof._qvtof extension module: the SDK's pipeline, recordings and lens processing for
// Python, frames as NumPy arrays that view the SDK's own buffers.
//
// Every call that waits or works on a frame's samples runs without the GIL. A Python thread
// never takes a Stream lock while holding the GIL, so a frame dropped on another thread (which
// gives its record back under the GIL) can always finish.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "Gil.h"
#include "RecordingFile.h"
#include "SdkError.h"
#include "Stream.h"
#include "qvtof/Camera.h"
#include "qvtof/LensConv.h"
#include "qvtof/Version.h"

namespace py = pybind11;
using namespace qvtofpy;

namespace {

// ---------------------------------------------------------------------------------------------
// Values from Python

// `value` as a Python int: an int or anything with __index__ (NumPy's integers), not a bool.
py::object indexOf(const py::handle& value, const char* name) {
    // Python's bool is a subclass of int and has __index__, so True would pass as 1 unless it is
    // turned away here. PyIndex_Check then refuses floats and strings, which have no __index__, so
    // 3.0 is a TypeError rather than a silent 3.
    if (py::isinstance<py::bool_>(value) || PyIndex_Check(value.ptr()) == 0) {
        throw py::type_error(std::string(name) + " must be an int, not " +
                             py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    }
    // PyNumber_Index returns a new reference, hence the steal. A null result means that the
    // object's own __index__ raised, and that Python error is passed on unchanged.
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    return index;
}

// Shared by both integer converters. The limits come as text because one caller has signed and the
// other unsigned 64-bit bounds, which no single integer parameter type would cover.
[[noreturn]] void outOfRange(const py::handle& value, const char* name, const std::string& min,
                             const std::string& max) {
    throw py::value_error(std::string(name) + " must be from " + min + " to " + max + ", not " +
                          py::str(value).cast<std::string>());
}

// An integer from `min` to `max`.
long long toInteger(const py::handle& value, const char* name, long long min, long long max) {
    const py::object index = indexOf(value, name);
    // A value beyond 64 bits makes the call return -1 and set `overflow` without raising a Python
    // error. The flag has to be tested as well as the range, because -1 may itself lie between
    // `min` and `max`, as it does for the world offsets.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || v < min || v > max) {
        outOfRange(value, name, std::to_string(min), std::to_string(max));
    }
    return v;
}

// An integer from 0 to the largest T.
template <typename T> T toUnsigned(const py::handle& value, const char* name) {
    // The conversion goes through unsigned long long, so a wider or signed T would break the
    // comparison with its maximum.
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= sizeof(unsigned long long));
    const py::object index = indexOf(value, name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    // The error value of the call, all bits set, is also the legitimate number 2^64 - 1, so only a
    // pending Python error tells failure from that value. The 64-bit distortion numbers can reach
    // it.
    const bool failed = v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
    if (failed) {
        // The pending error must be cleared before outOfRange builds its message, since that calls
        // str() on the value and throws a ValueError of its own.
        PyErr_Clear(); // negative, or beyond 64 bits
    }
    // For T = uint8_t, 300 converts without error but exceeds 255 and gives "must be from 0 to
    // 255, not 300"; -1 fails in the conversion and ends in the same message.
    if (failed || v > std::numeric_limits<T>::max()) {
        outOfRange(value, name, "0", std::to_string(static_cast<unsigned long long>(std::numeric_limits<T>::max())));
    }
    return static_cast<T>(v);
}

// A real number (int, float or NumPy's; not a bool or a string), finite unless `infinite` allows it.
double toReal(const py::handle& value, const char* name, bool infinite = false) {
    if (py::isinstance<py::bool_>(value) || py::isinstance<py::str>(value) || PyNumber_Check(value.ptr()) == 0) {
        throw py::type_error(std::string(name) + " must be a number, not " +
                             py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    }
    const double v = PyFloat_AsDouble(value.ptr());
    // As with the integers, -1.0 is both a valid result and the error marker. An int too large for
    // a double, such as 10**400, raises OverflowError inside the call and is reported here as a
    // ValueError.
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::value_error(std::string(name) + " is out of range: " + py::str(value).cast<std::string>());
    }
    // NaN is refused even where `infinite` is set, so callers can compare the result with ordinary
    // relations.
    if (std::isnan(v) || (!infinite && std::isinf(v))) {
        throw py::value_error(std::string(name) + " must be finite, not " + py::str(value).cast<std::string>());
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Arrays

// An array over `data` whose base keeps `owner` (and with it the samples) alive.
template <typename T>
py::array viewOf(const std::shared_ptr<HeldFrame>& owner, const T* data, std::vector<py::ssize_t> shape,
                 std::vector<py::ssize_t> strides) {
    // The capsule can hold only a raw pointer, so a heap copy of the shared_ptr carries the
    // reference. The capsule's destructor deletes that copy when the last array based on it is
    // gone, which drops this hold on the frame.
    auto* keep = new std::shared_ptr<HeldFrame>(owner);
    py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<HeldFrame>*>(p); });
    // Passing a base makes pybind11 wrap `data` as it stands; without one it would copy the
    // samples into a new array.
    return py::array(py::dtype::of<T>(), std::move(shape), std::move(strides), data, base);
}

py::object slotArray(const std::shared_ptr<HeldFrame>& frame, std::size_t k) {
    const HeldFrame::Slot& s = frame->slots[k];
    // A slot without samples is an image kind the frame does not carry, and Python sees None for
    // it rather than an empty array.
    if (s.data == nullptr) {
        return py::none();
    }
    // The shape is rows first, and strides are in bytes: a 640 x 480 image gives shape (480, 640)
    // and strides (1280, 2).
    return viewOf<std::uint16_t>(frame, s.data, {s.height, s.width},
                                 {static_cast<py::ssize_t>(s.width) * 2, static_cast<py::ssize_t>(2)});
}

// The x, y, z of each point: a view with the stride of the SDK's point record.
py::object pointsArray(const std::shared_ptr<HeldFrame>& frame, const vsk::Point3d* points, std::size_t count) {
    if (points == nullptr) {
        return py::none();
    }
    // The array starts at the x of the first record and takes three consecutive floats from each.
    // The row stride is the whole record, which also holds the `invalid` mark, so the result is
    // not C-contiguous and code that needs packed points has to copy it.
    return viewOf<float>(frame, &points[0].x, {static_cast<py::ssize_t>(count), 3},
                         {static_cast<py::ssize_t>(sizeof(vsk::Point3d)), static_cast<py::ssize_t>(sizeof(float))});
}

// Unlike the points, the mask cannot be a view, because the record holds a mark to compare and not
// a bool. Each call therefore allocates and fills a new array that does not depend on the frame
// afterwards.
py::array validArray(const vsk::Point3d* points, std::size_t count) {
    py::array_t<bool> valid(static_cast<py::ssize_t>(count));
    // The pointer is fetched while the GIL is held; the loop below then touches only raw memory
    // and no Python object.
    bool* out = valid.mutable_data();
    withoutGil([&] {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = points[i].invalid != vsk::PCD_INVALID;
        }
    });
    return std::move(valid);
}

// A uint16 image of exactly `height` x `width`, C-contiguous (a copy is made only when the caller's
// array is strided).
py::array_t<std::uint16_t, py::array::c_style> imageArg(const py::handle& image, std::uint16_t width,
                                                        std::uint16_t height, const char* name) {
    if (!py::isinstance<py::array>(image)) {
        throw py::type_error(std::string(name) + " must be a numpy.ndarray of uint16");
    }
    const auto a = py::reinterpret_borrow<py::array>(image);
    // This compares with NumPy's own uint16 descriptor by identity, so a byte-swapped array is
    // refused too, and other integer types are not converted silently.
    if (!a.dtype().is(py::dtype::of<std::uint16_t>())) {
        throw py::type_error(std::string(name) + " must have dtype uint16, not " +
                             py::str(a.dtype()).cast<std::string>());
    }
    // The shape has to match exactly because the conversions receive a bare pointer and take the
    // dimensions from the lens's format. Rows come first, so a transposed image is caught unless
    // it is square.
    if (a.ndim() != 2 || a.shape(0) != height || a.shape(1) != width) {
        throw py::value_error(std::string(name) + " must have shape (" + std::to_string(height) + ", " +
                              std::to_string(width) + "), not " + py::str(image.attr("shape")).cast<std::string>());
    }
    // An array that is already contiguous comes back as a new reference to the same samples. The
    // caller must keep the returned object for as long as it uses the data pointer, as it may own
    // the only copy.
    return py::array_t<std::uint16_t, py::array::c_style>::ensure(a);
}

// ---------------------------------------------------------------------------------------------
// Records to Python

py::dict rangeDict(unsigned min, unsigned max, unsigned value) {
    py::dict d;
    d["min"] = min;
    d["max"] = max;
    d["value"] = value;
    return d;
}

py::tuple version(const vsk::VersionInfo& v) {
    return py::make_tuple(v.major, v.minor, v.revision);
}

py::dict deviceInfoDict(const vsk::DeviceInfo& i) {
    py::dict d;
    d["hw_kind"] = i.hw_kind;
    d["serial_no"] = i.serial_no;
    d["map_version"] = version(i.map_ver);
    d["firmware_version"] = version(i.firm_ver);
    d["adjust_no"] = i.adjust_no;
    d["ld_wave"] = i.ld_wave;
    d["ld_enable"] = i.ld_enable;
    d["correct_calib"] = i.correct_calib;
    return d;
}

// The keys written here are the ones lensFrom reads back, so the two must change together. The
// focal length and the distortion numbers stay raw integers, which lets them make the round trip
// through Python without rounding.
py::dict lensDict(const vsk::LensInfo& l) {
    py::dict d;
    d["sensor_width"] = l.sens_w;
    d["sensor_height"] = l.sens_h;
    d["focal_length_raw"] = l.focal_len;
    d["thin_w"] = l.thin_w;
    d["thin_h"] = l.thin_h;
    d["crop_x"] = l.crop_x;
    d["crop_y"] = l.crop_y;
    d["corrected"] = l.cam_dist;
    py::list dist;
    for (std::uint64_t v : l.dist) {
        dist.append(v);
    }
    d["distortion_raw"] = py::tuple(dist);
    d["lens_calib"] = l.lens_calib;
    return d;
}

// The inverse of lensDict. A missing key surfaces as Python's KeyError, and each integer is
// checked against the width of its field, so no value is truncated on the way in.
vsk::LensInfo lensFrom(const py::dict& d) {
    vsk::LensInfo l;
    l.sens_w = toUnsigned<std::uint16_t>(d["sensor_width"], "sensor_width");
    l.sens_h = toUnsigned<std::uint16_t>(d["sensor_height"], "sensor_height");
    l.focal_len = toUnsigned<std::uint32_t>(d["focal_length_raw"], "focal_length_raw");
    l.thin_w = toUnsigned<std::uint8_t>(d["thin_w"], "thin_w");
    l.thin_h = toUnsigned<std::uint8_t>(d["thin_h"], "thin_h");
    l.crop_x = toUnsigned<std::uint16_t>(d["crop_x"], "crop_x");
    l.crop_y = toUnsigned<std::uint16_t>(d["crop_y"], "crop_y");
    l.cam_dist = d["corrected"].cast<bool>();
    const auto dist = d["distortion_raw"].cast<py::sequence>();
    // The length is checked before the loop because the loop runs to the fixed size of `l.dist`: a
    // shorter sequence would fail with a less helpful index error, and a longer one would have its
    // tail ignored.
    if (dist.size() != vsk::LENS_DIST_NUM) {
        throw py::value_error("distortion_raw must hold 9 numbers");
    }
    for (std::size_t i = 0; i < vsk::LENS_DIST_NUM; ++i) {
        l.dist[i] = toUnsigned<std::uint64_t>(dist[i], "distortion_raw");
    }
    l.lens_calib = toUnsigned<std::uint16_t>(d["lens_calib"], "lens_calib");
    return l;
}

// Enumerators go out as plain ints, since the module registers no enum types, and the frame rate
// keeps the SDK's integer, as the "_raw" in its key says.
py::dict modeDict(const vsk::ModeInfo& m) {
    py::dict d;
    d["id"] = m.id;
    d["description"] = m.description;
    py::list outs;
    for (vsk::ImgOutKind k : m.out_kinds) {
        outs.append(static_cast<int>(k));
    }
    d["outputs"] = outs;
    d["range"] = py::make_tuple(m.range.min, m.range.max);
    d["fps_raw"] = m.fps;
    d["thin_w"] = m.thin_w;
    d["thin_h"] = m.thin_h;
    d["crop_x"] = m.crop_x;
    d["crop_y"] = m.crop_y;
    d["light_times_adjustable"] = m.lt_adjustable;
    d["range_calib"] = m.range_calib;
    return d;
}

py::dict formatDict(const vsk::ImageFormat& f) {
    py::dict d;
    d["width"] = f.width;
    d["height"] = f.height;
    d["active_x"] = f.active_start[0];
    d["active_y"] = f.active_start[1];
    d["active_width"] = f.active_w;
    d["active_height"] = f.active_h;
    return d;
}

// Only the six geometric fields come from Python. The derived ones are computed here, so they
// cannot contradict the width and height: 640 x 480 gives 307200 pixels and 614400 bytes.
vsk::ImageFormat formatFrom(const py::dict& d) {
    vsk::ImageFormat f;
    f.width = toUnsigned<std::uint16_t>(d["width"], "width");
    f.height = toUnsigned<std::uint16_t>(d["height"], "height");
    f.active_start[0] = toUnsigned<std::uint16_t>(d["active_x"], "active_x");
    f.active_start[1] = toUnsigned<std::uint16_t>(d["active_y"], "active_y");
    f.active_w = toUnsigned<std::uint16_t>(d["active_width"], "active_width");
    f.active_h = toUnsigned<std::uint16_t>(d["active_height"], "active_height");
    // Without the cast both 16-bit factors would be promoted to int, and 65535 x 65535 =
    // 4294836225 overflows that; it does fit in 32 unsigned bits.
    f.pixels = static_cast<std::uint32_t>(f.width) * f.height;
    f.bpp = 2;
    // Widened to 64 bits first, because twice the largest pixel count no longer fits in 32.
    f.size = static_cast<std::uint64_t>(f.pixels) * 2u;
    return f;
}

py::list formatsList(const vsk::ImageFormats& formats) {
    py::list out;
    for (const vsk::ImageFormat& f : formats) {
        // An unused kind becomes None instead of being left out, so a position in the list stays
        // the image kind's slot number.
        out.append(f.size != 0 ? py::object(formatDict(f)) : py::object(py::none()));
    }
    return out;
}

py::dict postFiltDict(const vsk::CamPostFilt& p) {
    py::dict d;
    d["median"] = p.cam_med_filt;
    d["bilateral"] = p.cam_bil_filt;
    d["flying_pixel"] = p.cam_fly_p_filt;
    return d;
}

// Reading gives this dict with the ranges, whereas setProperty takes the same setting as a flat
// sequence of five numbers: the mode, then the four values.
py::dict intSuppDict(const vsk::IntSuppInfo& s) {
    py::dict d;
    d["mode"] = s.mode;
    d["manual"] = rangeDict(s.manual.min, s.manual.max, s.manual.value);
    d["auto1"] = rangeDict(s.auto1.min, s.auto1.max, s.auto1.value);
    d["auto2"] = rangeDict(s.auto2.min, s.auto2.max, s.auto2.value);
    d["auto3"] = rangeDict(s.auto3.min, s.auto3.max, s.auto3.value);
    return d;
}

vsk::PosOrgRotation placementFrom(const py::handle& offset, const py::handle& rotation) {
    vsk::PosOrgRotation p;
    const auto o = offset.cast<py::sequence>();
    const auto r = rotation.cast<py::sequence>();
    if (o.size() != 3 || r.size() != 3) {
        throw py::value_error("a world placement needs three offsets and three rotations");
    }
    // The pointer tables pair element i of each sequence with the x, y and z members, so one loop
    // can check and store both triples.
    std::int16_t* offsets[3] = {&p.offset.x, &p.offset.y, &p.offset.z};
    float* angles[3] = {&p.rotation.x, &p.rotation.y, &p.rotation.z};
    for (std::size_t i = 0; i < 3; ++i) {
        *offsets[i] = static_cast<std::int16_t>(toInteger(o[i], "a world offset (mm)", -32768, 32767));
        // The offset just stored was limited to the range of int16_t, so its narrowing loses
        // nothing. The angle is checked as a double, before it is narrowed to float.
        const double a = toReal(r[i], "a world rotation (degrees)");
        if (std::fabs(a) > 1e6) {
            throw py::value_error("world rotations must be within +-1e6 degrees");
        }
        *angles[i] = static_cast<float>(a);
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Frames

// The Python face of a HeldFrame.
struct PyFrame {
    // Shares ownership with the arrays made from this frame, so an array stays valid after the
    // Python Frame object is gone.
    std::shared_ptr<HeldFrame> held;

    // The counter, timestamp, temperature and similar properties are read from one image's
    // information: that of the first slot with samples. A frame without images falls back to slot
    // 0, so there is a record to read in that case too.
    const HeldFrame::Slot& lead() const {
        for (const HeldFrame::Slot& s : held->slots) {
            if (s.data != nullptr) {
                return s;
            }
        }
        return held->slots[0];
    }
};

// Makes a frame with buffers of its own in three steps: describe the images that are present,
// allocate for them, then copy samples, information and points. The source stays valid meanwhile
// because `f` holds its shared_ptr.
PyFrame copyFrame(const PyFrame& f) {
    // Value-initialised, so kinds the source lacks keep a size of zero. The sizes are rebuilt from
    // the slots, which carry only the width and height needed here.
    vsk::ImageFormats formats{};
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        const HeldFrame::Slot& s = f.held->slots[k];
        if (s.data != nullptr) {
            formats[k].width = s.width;
            formats[k].height = s.height;
            formats[k].pixels = static_cast<std::uint32_t>(s.width) * s.height;
            formats[k].bpp = 2;
            formats[k].size = formats[k].pixels * 2u;
        }
    }
    std::shared_ptr<HeldFrame> copy = HeldFrame::owned(formats, false);
    // Copying the samples can take a while, so other Python threads may run. Nothing inside
    // touches a Python object; only C++ buffers kept alive by the two shared_ptrs are used.
    withoutGil([&] {
        vsk::Frame& out = copy->frame();
        for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
            const HeldFrame::Slot& s = f.held->slots[k];
            // The information is copied for empty slots as well, so lead() finds the same data in
            // the copy even when the frame has no image at all.
            out.images[k].info = s.info;
            if (s.data != nullptr) {
                std::copy(s.data, s.data + formats[k].pixels, out.images[k].data.begin());
            }
        }
        if (f.held->points != nullptr) {
            out.pcd.points.assign(f.held->points, f.held->points + f.held->pointCount);
        }
        // The rate and position belong to the held frame and not to its images, so they are
        // carried over separately. Binding comes last, after the point vector has been assigned,
        // because that assignment may move its storage.
        copy->fps = f.held->fps;
        copy->position = f.held->position;
        copy->bind(formats);
        // Keeps "no point cloud" distinct from an empty one: the `points` and `valid` properties
        // return None only for a null pointer.
        if (f.held->points == nullptr) {
            copy->points = nullptr;
        }
    });
    return PyFrame{copy};
}

// ---------------------------------------------------------------------------------------------
// Camera properties by name

struct PropName {
    const char* name;
    unsigned short id;
};

// Each branch declares the C++ type that belongs to its command, has the stream fill it without
// the GIL, and builds the Python value once the GIL is back. The stream receives only a void
// pointer, so the compiler cannot notice a mismatch between command and type; a new property must
// pair them correctly.
py::object getProperty(Stream& s, const std::string& name) {
    const auto get = [&](unsigned short id, void* data) { withoutGil([&] { s.getProperty(id, data, name.c_str()); }); };
    if (name == "device_info") {
        vsk::DeviceInfo v;
        get(vsk::CMD_DEV_INFO, &v);
        return deviceInfoDict(v);
    }
    if (name == "fov") {
        vsk::CamFov v;
        get(vsk::CMD_FOV, &v);
        return py::make_tuple(v.horz, v.vert);
    }
    if (name == "external_trigger") {
        vsk::ExtTriggerType v{};
        get(vsk::CMD_EXT_TRG_TYPE, &v);
        return py::int_(static_cast<int>(v));
    }
    if (name == "external_trigger_offset") {
        unsigned char v = 0;
        get(vsk::CMD_EXT_TRG_OFFSET, &v);
        return py::int_(v);
    }
    if (name == "modes") {
        // The list is filled as a C++ vector while the GIL is released; Python objects are created
        // only in the loop below.
        std::vector<vsk::ModeInfo> v;
        get(vsk::CMD_MODE_LIST, &v);
        py::list out;
        for (const vsk::ModeInfo& m : v) {
            out.append(modeDict(m));
        }
        return out;
    }
    if (name == "mode") {
        unsigned char v = 0;
        get(vsk::CMD_MODE, &v);
        return py::int_(v);
    }
    if (name == "output") {
        vsk::ImgOutKind v{};
        get(vsk::CMD_IMG_KINDS, &v);
        return py::int_(static_cast<int>(v));
    }
    if (name == "image_formats") {
        vsk::ImageFormats v{};
        get(vsk::CMD_IMG_FORMAT, &v);
        return formatsList(v);
    }
    if (name == "post_filters") {
        vsk::CamPostFilt v;
        get(vsk::CMD_POST_FILT, &v);
        return postFiltDict(v);
    }
    if (name == "lens") {
        vsk::LensInfo v;
        get(vsk::CMD_LENS_INFO, &v);
        return lensDict(v);
    }
    if (name == "light_times") {
        vsk::LightTimesInfo v;
        get(vsk::CMD_LIGHT_TIMES, &v);
        return rangeDict(v.min, v.max, v.value);
    }
    if (name == "auto_exposure") {
        bool v = false;
        get(vsk::CMD_AE_STATE, &v);
        return py::bool_(v);
    }
    if (name == "auto_exposure_interval") {
        vsk::AEIntervalInfo v;
        get(vsk::CMD_AE_INTERVAL, &v);
        return rangeDict(v.min, v.max, v.value);
    }
    if (name == "raw_saturation_threshold" || name == "ir_dark_threshold") {
        vsk::SignalThresholdInfo v;
        get(name == "ir_dark_threshold" ? vsk::CMD_IR_DARK_TH : vsk::CMD_RAW_SAT_TH, &v);
        return rangeDict(v.min, v.max, v.value);
    }
    if (name == "interference_suppression") {
        vsk::IntSuppInfo v;
        get(vsk::CMD_INT_SUPP_INFO, &v);
        return intSuppDict(v);
    }
    if (name == "play_time") {
        vsk::PlayBack::PlayTime v;
        get(vsk::CMD_PLAY_TIME, &v);
        return py::make_tuple(v.current, v.total);
    }
    if (name == "play_status") {
        vsk::PlayStatus v;
        get(vsk::CMD_PLAY_STATUS, &v);
        return py::make_tuple(static_cast<int>(v.state), v.fps, v.slower, v.faster);
    }
    // An unknown name becomes a KeyError, reached only after each comparison above has failed, so
    // a new property needs its branch before this line.
    throw py::key_error("no camera property " + name);
}

// The value is converted and range-checked with the GIL held, then a plain C++ copy is handed to
// the stream without it. Playback's pause, faster and slower take no argument: `value` is ignored
// and a null pointer is passed, which is why the binding lets it default to None.
void setProperty(Stream& s, const std::string& name, const py::object& value) {
    const auto set = [&](unsigned short id, const void* data) {
        withoutGil([&] { s.setProperty(id, data, name.c_str()); });
    };
    if (name == "external_trigger") {
        // Only the range 0 to 255 is checked here, not whether the number names an enumerator; the
        // same goes for "output" below.
        const auto v = static_cast<vsk::ExtTriggerType>(toUnsigned<std::uint8_t>(value, "external_trigger"));
        set(vsk::CMD_EXT_TRG_TYPE, &v);
    } else if (name == "external_trigger_offset") {
        const auto v = toUnsigned<std::uint8_t>(value, "external_trigger_offset");
        set(vsk::CMD_EXT_TRG_OFFSET, &v);
    } else if (name == "mode") {
        const auto v = toUnsigned<std::uint8_t>(value, "mode");
        set(vsk::CMD_MODE, &v);
    } else if (name == "output") {
        const auto v = static_cast<vsk::ImgOutKind>(toUnsigned<std::uint8_t>(value, "output"));
        set(vsk::CMD_IMG_KINDS, &v);
    } else if (name == "light_times") {
        // Only `value` is filled in. The limits in the record keep their defaults, since Python
        // supplies a single number; the interval and threshold branches do the same.
        vsk::LightTimesInfo v;
        v.value = toUnsigned<std::uint32_t>(value, "light_times");
        set(vsk::CMD_LIGHT_TIMES, &v);
    } else if (name == "auto_exposure") {
        // The type is tested explicitly because the cast to bool also accepts other objects by
        // their truth value, so 0 or None would silently switch auto exposure off.
        if (!py::isinstance<py::bool_>(value)) {
            throw py::type_error("auto_exposure must be a bool");
        }
        const bool v = value.cast<bool>();
        set(vsk::CMD_AE_STATE, &v);
    } else if (name == "auto_exposure_interval") {
        vsk::AEIntervalInfo v;
        v.value = toUnsigned<std::uint8_t>(value, "auto_exposure_interval");
        set(vsk::CMD_AE_INTERVAL, &v);
    } else if (name == "raw_saturation_threshold" || name == "ir_dark_threshold") {
        vsk::SignalThresholdInfo v;
        v.value = toUnsigned<std::uint16_t>(value, name.c_str());
        set(name == "ir_dark_threshold" ? vsk::CMD_IR_DARK_TH : vsk::CMD_RAW_SAT_TH, &v);
    } else if (name == "interference_suppression") {
        // (mode, manual value, auto 1 value, auto 2 value, auto 3 value) over the current ranges.
        vsk::IntSuppInfo v;
        // The current record is read first so that the limits in it stay as reported and only the
        // mode and the four values are replaced. The sequence (1, 10, 20, 30, 40) sets mode 1,
        // manual 10 and auto values 20, 30 and 40.
        withoutGil([&] { s.getProperty(vsk::CMD_INT_SUPP_INFO, &v, name.c_str()); });
        const auto t = value.cast<py::sequence>();
        if (t.size() != 5) {
            throw py::value_error("interference_suppression takes mode and four values");
        }
        v.mode = toUnsigned<std::uint8_t>(t[0], "mode");
        v.manual.value = toUnsigned<std::uint8_t>(t[1], "manual");
        v.auto1.value = toUnsigned<std::uint8_t>(t[2], "auto1");
        v.auto2.value = toUnsigned<std::uint8_t>(t[3], "auto2");
        v.auto3.value = toUnsigned<std::uint8_t>(t[4], "auto3");
        set(vsk::CMD_INT_SUPP_INFO, &v);
    } else if (name == "play_time") {
        vsk::PlayBack::PlayTime v;
        v.current = toUnsigned<std::uint32_t>(value, "position");
        set(vsk::CMD_PLAY_TIME, &v);
    } else if (name == "pause" || name == "faster" || name == "slower") {
        set(name == "pause"    ? vsk::CMD_PLAY_PAUSE
            : name == "faster" ? vsk::CMD_PLAY_FAST
                               : vsk::CMD_PLAY_SLOW,
            nullptr);
    } else if (name == "jump_forward" || name == "jump_back") {
        const auto v = toUnsigned<std::uint32_t>(value, "frames");
        set(name == "jump_forward" ? vsk::CMD_PLAY_JUMP_FWD : vsk::CMD_PLAY_JUMP_BWD, &v);
    } else {
        throw py::key_error("no settable camera property " + name);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading with the GIL released, interruptible

// The slice a blocked read waits before it looks for signals (Ctrl+C) with the GIL held.
constexpr unsigned kSliceMs = 50;

// Waits in short slices without the GIL and returns to Python between them, so Ctrl+C takes effect
// within about one slice even when the timeout is long or absent. It ends with a frame, an
// exception from the stream or a signal handler, or a timeout error.
py::object readFrame(Stream& s, const py::object& timeout) {
    // A negative limit means no deadline. It cannot come from the caller, because negative
    // timeouts are refused below.
    double limit = -1.0;
    if (!timeout.is_none()) {
        limit = toReal(timeout, "timeout", true);
        if (!(limit >= 0.0)) {
            throw py::value_error("timeout must be None or a number of seconds >= 0");
        }
        if (std::isinf(limit)) {
            limit = -1.0; // as long as it takes
        }
    }
    // The steady clock keeps the deadline right when the system time is changed during the wait.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        unsigned slice = kSliceMs;
        if (limit >= 0.0) {
            const double left = limit - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The last slice shrinks to what is left: with a timeout of 0.12 s and no frame, the
            // waits are about 50, 50 and 20 ms. Rounding up turns a remaining 0.4 ms into 1 ms;
            // rounding down would give zero-length waits that spin until the deadline.
            slice = left <= 0.0 ? 0u : static_cast<unsigned>(std::min<double>(kSliceMs, std::ceil(left * 1000.0)));
        }
        std::shared_ptr<HeldFrame> frame = withoutGil([&] { return s.next(slice); });
        if (frame) {
            return py::cast(PyFrame{std::move(frame)});
        }
        // Python-level signal handlers run inside this call, which needs the GIL. A nonzero result
        // means that one raised, typically KeyboardInterrupt, and that exception ends the read.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        // The deadline is tested after the attempt, so a timeout of 0 still polls the stream once
        // and returns a frame that is ready.
        if (limit >= 0.0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= limit) {
            throw SdkError(vsk::RES_TIMEOUT, "read: no frame within " + std::to_string(limit) + " s");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Lens

struct CloudSpare;

// Three packed floats a point, as NumPy lays out an (N, 3) array.
constexpr std::size_t kPointBytes = 3 * sizeof(float);

// The storage of one point cloud: the points, then the mask of the valid ones.
struct CloudBlock {
    // Both parts share one allocation: for 307200 pixels the points take the first 3686400 bytes
    // and the mask the 307200 after them. Putting the floats first keeps them aligned, while bools
    // may start at any byte.
    std::unique_ptr<std::byte[]> data;
    std::size_t pixels = 0;
    // A weak reference, because the spare may own this block and a strong one would form a cycle
    // that is never freed. It also lets arrays outlive their lens without keeping the lens's spare
    // alive.
    std::weak_ptr<CloudSpare> home; // where the block waits for its next use

    // Called when the last array viewing the block is gone.
    static void giveBack(CloudBlock* block);
};

// The one block a lens keeps for its next point cloud.
struct CloudSpare {
    // Guards `block`, which is taken by a conversion and put back when arrays are released,
    // possibly on different threads.
    std::mutex mutex;
    std::unique_ptr<CloudBlock> block;

    std::unique_ptr<CloudBlock> take(std::size_t pixels) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Moving the block out leaves the spare empty, so a second call made while the first
            // result is still in use allocates its own storage and cannot overwrite it.
            if (block && block->pixels == pixels) {
                return std::move(block);
            }
        }
        auto fresh = std::make_unique<CloudBlock>();
        // A plain new leaves the bytes uninitialised, whereas std::make_unique for an array would
        // zero them all. At 13 bytes a pixel that would be wasted work, as the conversion
        // overwrites the block.
        fresh->data.reset(new std::byte[pixels * (kPointBytes + sizeof(bool))]);
        fresh->pixels = pixels;
        return fresh;
    }
};

void CloudBlock::giveBack(CloudBlock* block) {
    // Ownership is taken up first, so the block is freed on any path that does not store it: when
    // the lens is gone, or when another block already waits. At most one spare is kept, however
    // many clouds the caller held at once.
    std::unique_ptr<CloudBlock> owned(block);
    if (const std::shared_ptr<CloudSpare> home = owned->home.lock()) {
        // The lock is declared inside the scope of `home` and so is released before that reference
        // is dropped. This matters when the lens has just been destroyed and `home` is the last
        // owner of the mutex.
        std::lock_guard<std::mutex> lock(home->mutex);
        if (!home->block) {
            home->block = std::move(owned);
        }
    }
}

// LensConv for one image format. LensConv is not thread-safe: calls are serialised.
class PyLens {
public:
    // The format is parsed in the initialiser and the rest in the body. Any failed conversion or
    // refused parameter throws out of the constructor, so Python never receives a lens that is
    // only partly set up.
    PyLens(const py::dict& lens, const py::tuple& fov, const py::dict& format) : format_(formatFrom(format)) {
        const vsk::LensInfo info = lensFrom(lens);
        vsk::CamFov f;
        f.horz = toUnsigned<std::uint16_t>(fov[0], "fov");
        f.vert = toUnsigned<std::uint16_t>(fov[1], "fov");
        check(conv_.setLensPrm(info, f), "setting the lens parameters");
        check(conv_.setFormat(format_), "setting the image format");
    }

    py::array undistort(const py::handle& image, bool depth) {
        // `in` must stay alive until the call returns: it may be a contiguous copy that nothing
        // else refers to, and `src` points into it.
        const auto in = imageArg(image, format_.width, format_.height, "image");
        // Each call writes to a new array, so the mutex has to protect only the converter and not
        // the results.
        py::array_t<std::uint16_t> out(
            {static_cast<py::ssize_t>(format_.height), static_cast<py::ssize_t>(format_.width)});
        const std::uint16_t* src = in.data();
        std::uint16_t* dst = out.mutable_data();
        withoutGil([&] {
            // The mutex is taken after the GIL is released and dropped before the GIL is taken
            // back, so no thread waits here for one while holding the other. An error thrown by
            // check is carried out by withoutGil and rethrown once the GIL is held again.
            std::lock_guard<std::mutex> lock(mutex_);
            check(conv_.correctDist(src, depth, dst), "undistorting");
        });
        return std::move(out);
    }

    py::tuple pointCloud(const py::handle& depth, const py::object& offset, const py::object& rotation) {
        const auto in = imageArg(depth, format_.width, format_.height, "depth");
        // The offset alone decides between camera and world coordinates; a rotation given without
        // an offset is ignored. The placement is parsed before a block is taken, so bad arguments
        // cost no storage.
        const bool world = !offset.is_none();
        const vsk::PosOrgRotation placement = world ? placementFrom(offset, rotation) : vsk::PosOrgRotation{};
        // One block holds the points and the mask; both arrays keep it. The conversion writes every
        // point and every mask entry, so the block is not initialised; once no array views it any
        // more it waits for the next call (a loop that converts frame after frame reuses one block
        // that stays in cache rather than taking fresh pages from the system each time).
        const std::size_t n = format_.pixels;
        std::unique_ptr<CloudBlock> block = spare_->take(n);
        // Set again on each use, so both fresh and reused blocks know where to return.
        block->home = spare_;
        auto* points = reinterpret_cast<float*>(block->data.get());
        bool* ok = reinterpret_cast<bool*>(block->data.get() + n * kPointBytes);
        const std::uint16_t* src = in.data();
        withoutGil([&] {
            std::lock_guard<std::mutex> lock(mutex_);
            if (world) {
                // The placement is state inside the converter. Setting it in the same locked
                // section as the conversion keeps another thread's placement from coming between
                // the two.
                check(conv_.setPosOrgRotation(placement), "setting the world placement");
                check(conv_.convPcdWorld(src, points, ok), "converting to world points");
            } else {
                check(conv_.convPcdCamera(src, points, ok), "converting to points");
            }
        });
        // Until the capsule exists the unique_ptr owns the block, so an error during conversion or
        // in creating the capsule frees it. Ownership is released only on the next line, once the
        // capsule's destructor has become responsible.
        py::capsule base(block.get(), [](void* p) { CloudBlock::giveBack(static_cast<CloudBlock*>(p)); });
        block.release();
        // The points are packed, unlike the view that Frame.points gives: strides of 12 and 4
        // bytes make this a C-contiguous (N, 3) array.
        py::array xyz(py::dtype::of<float>(), {static_cast<py::ssize_t>(n), py::ssize_t{3}},
                      {static_cast<py::ssize_t>(kPointBytes), static_cast<py::ssize_t>(sizeof(float))}, points, base);
        // It shares the capsule with the points, so keeping only the mask still holds the whole
        // block and keeps it from being reused underneath either array.
        py::array valid(py::dtype::of<bool>(), {static_cast<py::ssize_t>(n)}, {py::ssize_t{1}}, ok, base);
        return py::make_tuple(std::move(xyz), std::move(valid));
    }

    const vsk::ImageFormat& format() const {
        return format_;
    }

private:
    vsk::LensConv conv_;
    vsk::ImageFormat format_;
    // Serialises the use of conv_, whose placement and conversion calls have to stay together.
    std::mutex mutex_;
    // Held by shared_ptr so that blocks can refer to it weakly: once the lens is destroyed their
    // lock() fails, and giveBack frees them instead of storing them.
    std::shared_ptr<CloudSpare> spare_ = std::make_shared<CloudSpare>();
};

// Objects of the module's classes are made by its functions only: an object made by __new__ alone
// would have no C++ object behind it.
template <typename C> C noNew(C cls) {
    // The name is copied into the lambda, which stays in the class for as long as the class
    // exists. Objects returned by the module's functions are not affected, as pybind11 allocates
    // those without calling __new__.
    const std::string name = py::str(cls.attr("__name__"));
    cls.def_static("__new__", [name](const py::args&, const py::kwargs&) -> py::object {
        throw py::type_error("qvtof " + name + " objects cannot be made directly");
    });
    return cls;
}

} // namespace

PYBIND11_MODULE(_qvtof, m) {
    m.doc() = "Bindings of libQvTofSdk; use the qvtof package rather than this module.";
    m.attr("__version__") = QVTOF_VERSION_STRING;
    m.attr("HELD_IN_POOL") = Stream::kHeldInPool;
    // Set at import so that takeGilBack has a thread to compare with from the start. The exit
    // handler registered next replaces it with the thread that really runs the shut-down, in case
    // that is a different one.
    qvtofpy::mainThreadIdent() =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { qvtofpy::mainThreadIdent() = PyThread_get_thread_ident(); }));

    // Only the two types caught here are translated. Anything else leaves the function again
    // through the rethrow, and pybind11 offers it to the translators registered earlier, including
    // its own for the standard exceptions.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const py::cast_error& e) {
            // A value of the wrong type for a conversion (pybind11 would say RuntimeError).
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const SdkError& e) {
            // The package's own Python code chooses the exception for a result code, so the class
            // hierarchy is defined there and not here. The import happens when an error is raised,
            // not while this module is loading.
            const py::object error =
                py::module_::import("qvtof._errors").attr("error_for")(static_cast<int>(e.result), e.what());
            // The function returns a finished exception object, so it is raised together with its
            // own type instead of having a new one built from the message.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });

    m.def(
        "result_name", [](int r) { return vsk::resultName(static_cast<vsk::Result>(r)); },
        "Symbolic name of an SDK result code.");

    m.def(
        "list_cameras",
        []() {
            std::vector<vsk::ConnDevice> list;
            // The camera object exists only inside this lambda, so opening, listing and closing
            // all happen without the GIL. Just the C++ list survives, and it is converted to
            // Python afterwards.
            withoutGil([&] {
                vsk::Result r = vsk::RES_SUCCESS;
                vsk::Camera camera(vsk::CAMERA_USB, nullptr, r);
                check(r, "opening the USB camera list");
                r = camera.getDeviceList(list);
                // No camera connected is an ordinary answer and yields an empty list; any other
                // failure is raised.
                if (r != vsk::RES_NOT_FOUND) {
                    check(r, "listing the cameras");
                }
            });
            py::list out;
            for (const vsk::ConnDevice& d : list) {
                out.append(py::make_tuple(d.id, d.name));
            }
            return out;
        },
        "The connected USB cameras as (id, name) pairs.");

    noNew(py::class_<PyFrame>(m, "Frame", "One frame; see qvtof.Frame."))
        .def_property_readonly("depth", [](const PyFrame& f) { return slotArray(f.held, vsk::IMG_DEPTH); })
        .def_property_readonly("ir", [](const PyFrame& f) { return slotArray(f.held, vsk::IMG_IR); })
        .def_property_readonly("raw",
                               [](const PyFrame& f) {
                                   py::list out;
                                   // Absent raw images are left out, so an index in this list is
                                   // not a slot number; use slot() where the position matters.
                                   for (std::size_t k = vsk::IMG_RAW_G1; k < vsk::IMG_KIND_NUM; ++k) {
                                       if (f.held->slots[k].data != nullptr) {
                                           out.append(slotArray(f.held, k));
                                       }
                                   }
                                   return out;
                               })
        .def("slot",
             [](const PyFrame& f, std::size_t k) {
                 if (k >= vsk::IMG_KIND_NUM) {
                     throw py::index_error("slots are 0 to 5");
                 }
                 return slotArray(f.held, k);
             })
        .def_property_readonly("points",
                               [](const PyFrame& f) { return pointsArray(f.held, f.held->points, f.held->pointCount); })
        .def_property_readonly("valid",
                               [](const PyFrame& f) -> py::object {
                                   if (f.held->points == nullptr) {
                                       return py::none();
                                   }
                                   // The mask is computed anew on each access, so a caller that
                                   // needs it repeatedly should keep the array.
                                   return validArray(f.held->points, f.held->pointCount);
                               })
        .def_property_readonly("counter", [](const PyFrame& f) { return f.lead().info.number; })
        .def_property_readonly("timestamp_ns",
                               [](const PyFrame& f) {
                                   // In Python's integers: a damaged information line may hold any value.
                                   const timespec& t = f.lead().info.time;
                                   // Seconds are multiplied as Python ints, which cannot overflow;
                                   // 2 s and 5 ns give 2000000005.
                                   return py::int_(static_cast<long long>(t.tv_sec)) * py::int_(1000000000) +
                                          py::int_(static_cast<long long>(t.tv_nsec));
                               })
        .def_property_readonly("temperature", [](const PyFrame& f) { return f.lead().info.temperature; })
        .def_property_readonly("light_times", [](const PyFrame& f) { return f.lead().info.light_cnt; })
        .def_property_readonly(
            "dropped", [](const PyFrame& f) { return (f.lead().info.frm_err & vsk::FRM_ERR_DISCONTINUITY) != 0; })
        .def_property_readonly(
            "undistorted", [](const PyFrame& f) { return (f.lead().info.conv_stat & vsk::CONV_STAT_UNDISTORTED) != 0; })
        .def_property_readonly("fps_raw", [](const PyFrame& f) { return f.held->fps; })
        .def_property_readonly("position",
                               [](const PyFrame& f) -> py::object {
                                   // Played frames carry the position of the frame after them.
                                   const vsk::PlayBack::PlayTime& t = f.held->position;
                                   // A frame without playback data has no index, and a `current`
                                   // of 0 would wrap around in the unsigned subtraction below. For
                                   // the first frame `current` is 1, so its position is 0.
                                   if (t.total == 0 || t.current == 0) {
                                       return py::none();
                                   }
                                   return py::int_(t.current - 1);
                               })
        .def_property_readonly("in_pool", [](const PyFrame& f) { return f.held->lent(); })
        .def("copy", &copyFrame);

    m.def(
        "open_stream",
        [](int id, const std::string& path, bool median, bool bilateral, bool flying, const py::object& filterParams,
           bool lens, bool undistort, const py::object& offset, const py::object& rotation, const py::object& recordDir,
           const py::object& recordFrames, double recordSeconds) {
            // Checked as an int, because the cast to unsigned short further down would turn 65536
            // into camera 0.
            if (id < 0 || id > 0xFFFF) {
                throw py::value_error("a camera id is from 0 to 65535");
            }
            StreamOptions o;
            o.median = median;
            o.bilateral = bilateral;
            o.flying = flying;
            // Without a dict, `filterParams` keeps its default and the filter record is not
            // touched. With one, all the keys read below are required.
            if (!filterParams.is_none()) {
                const auto d = filterParams.cast<py::dict>();
                o.filterParams = true;
                o.filter.median_ksize = toUnsigned<std::uint8_t>(d["median_ksize"], "median size");
                o.filter.bilateral_ksize = toUnsigned<std::uint8_t>(d["bilateral_ksize"], "bilateral size");
                o.filter.sigma_depth = d["sigma_depth"].cast<double>();
                o.filter.sigma_ir = d["sigma_ir"].cast<double>();
                o.filter.sigma_space = d["sigma_space"].cast<double>();
                o.filter.flying_ksize = toUnsigned<std::uint8_t>(d["flying_ksize"], "flying-pixel size");
                o.filter.log_eval = d["relative"].cast<bool>() ? 1 : 0;
                o.filter.threshold = toUnsigned<std::uint16_t>(d["threshold"], "threshold");
                o.filter.fast_proc = d["fast"].cast<bool>() ? 1 : 0;
                // The sigmas were cast without any check of their own, so this test is what
                // refuses a zero, negative or infinite one. It runs before the stream is made, so
                // bad parameters do not open a camera.
                if (!vsk::PostFilterThread::validParams(o.filter)) {
                    throw py::value_error("filter parameters out of range: sizes 3 or 5, threshold 0 to 8000, "
                                          "sigmas finite and positive");
                }
            }
            o.lens = lens;
            o.undistort = undistort;
            if (!offset.is_none()) {
                o.world = true;
                o.placement = placementFrom(offset, rotation);
            }
            if (!recordDir.is_none()) {
                o.record = true;
                o.recordDir = recordDir.cast<std::string>();
                // None leaves the frame limit at the option's default. An explicit 0 is refused
                // instead of being passed on as a count.
                if (!recordFrames.is_none()) {
                    o.recordFrames = toUnsigned<std::uint32_t>(recordFrames, "frames");
                    if (o.recordFrames == 0) {
                        throw py::value_error("frames must be at least 1");
                    }
                }
                // Written as a negated comparison so that NaN, for which each comparison is false,
                // is refused together with negative numbers.
                if (!(recordSeconds >= 0.0) || !std::isfinite(recordSeconds)) {
                    throw py::value_error("seconds must be a finite number > 0");
                }
                o.recordSeconds = recordSeconds;
            }
            // All Python arguments have become C++ values by now, so the constructor can run
            // without the GIL. The id, path and options stay alive in this frame until it returns.
            return withoutGil([&] { return std::make_shared<Stream>(static_cast<unsigned short>(id), path, o); });
        },
        py::arg("id") = 0, py::arg("path") = "", py::arg("median") = false, py::arg("bilateral") = false,
        py::arg("flying") = false, py::arg("filter_params") = py::none(), py::arg("lens") = false,
        py::arg("undistort") = false, py::arg("offset") = py::none(), py::arg("rotation") = py::none(),
        py::arg("record_dir") = py::none(), py::arg("record_frames") = py::none(), py::arg("record_seconds") = 0.0);

    noNew(py::class_<Stream, std::shared_ptr<Stream>>(m, "Stream"))
        .def("start", unlocked(&Stream::start))
        .def("stop", unlocked(&Stream::stop))
        .def("close", unlocked(&Stream::close))
        .def_property_readonly("is_open", unlocked(&Stream::isOpen))
        .def_property_readonly("is_capturing", unlocked(&Stream::isCapturing))
        .def("read", &readFrame, py::arg("timeout"))
        .def("get", &getProperty)
        .def("set", &setProperty, py::arg("name"), py::arg("value") = py::none())
        .def_property_readonly("record_dir", &Stream::recordDir)
        .def_property_readonly("recorded_frames", &Stream::recordedFrames)
        .def_property_readonly("record_done", &Stream::recordDone)
        .def_property_readonly("lent_frames", &Stream::lentFrames);

    m.def(
        "open_recording",
        [](const std::string& dir) { return withoutGil([&] { return std::make_shared<RecordingFile>(dir); }); },
        py::arg("dir"));
    noNew(py::class_<RecordingFile, std::shared_ptr<RecordingFile>>(m, "RecordingFile"))
        .def("__len__", &RecordingFile::size)
        .def(
            "read",
            [](RecordingFile& r, long long index) {
                // Negative indices are not counted from the end here; they raise IndexError like
                // those past the last frame. The test on the wide type also makes the narrowing to
                // 32 bits below lossless.
                if (index < 0 || index >= static_cast<long long>(r.size())) {
                    throw py::index_error("frame index " + std::to_string(index) + " out of range");
                }
                // Reading the files happens without the GIL, and the frame is wrapped for Python
                // only after it is back.
                std::shared_ptr<HeldFrame> frame =
                    withoutGil([&] { return r.read(static_cast<std::uint32_t>(index)); });
                return PyFrame{frame};
            },
            py::arg("index"))
        .def_property_readonly("device_info", [](const RecordingFile& r) { return deviceInfoDict(r.deviceInfo); })
        .def_property_readonly("fov", [](const RecordingFile& r) { return py::make_tuple(r.fov.horz, r.fov.vert); })
        .def_property_readonly("lens", [](const RecordingFile& r) { return lensDict(r.lens); })
        .def_property_readonly("mode", [](const RecordingFile& r) { return modeDict(r.mode); })
        .def_property_readonly("output", [](const RecordingFile& r) { return static_cast<int>(r.output); })
        .def_property_readonly("image_formats", [](const RecordingFile& r) { return formatsList(r.formats); })
        .def_property_readonly("post_filters", [](const RecordingFile& r) { return postFiltDict(r.postFilters); });

    // The dicts have the layout that lensDict and formatDict produce, so the values reported by a
    // stream or a recording can be passed straight in.
    m.def(
        "make_lens",
        [](const py::dict& lens, const py::tuple& fov, const py::dict& format) {
            return std::make_shared<PyLens>(lens, fov, format);
        },
        py::arg("lens"), py::arg("fov"), py::arg("format"));
    noNew(py::class_<PyLens, std::shared_ptr<PyLens>>(m, "Lens"))
        .def("undistort", &PyLens::undistort, py::arg("image"), py::arg("depth") = true)
        .def("point_cloud", &PyLens::pointCloud, py::arg("depth"), py::arg("offset") = py::none(),
             py::arg("rotation") = py::none())
        .def_property_readonly("width", [](const PyLens& l) { return l.format().width; })
        .def_property_readonly("height", [](const PyLens& l) { return l.format().height; });
}
