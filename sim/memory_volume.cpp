// A drive in memory: a tree of directories and files. A file holds its bytes, or until it is
// first written a source that makes them (a generated file, a picture encoded on first use).
#include <algorithm>
#include <map>
#include <vector>

#include "sim/volume.h"

namespace dk::sim {
namespace {

// A file that is not yet bytes is made bytes before it is written, up to this size.
constexpr std::uint64_t kLargestRewrite = 256ull << 20;

// One entry of the tree. A directory uses only `children`; a file reads its content from `bytes`
// once written and from `source` before that. The map's std::less<> lets lookups take a
// string_view name without building a std::string.
struct Node {
    bool directory = false;
    std::uint32_t attributes = 0;
    std::uint32_t time = 0;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::shared_ptr<Bytes> bytes;              // a file's content once written
    std::shared_ptr<const ByteSource> source;  // else its content as made

    // Directories count as zero bytes, so space() totals only file content.
    std::uint64_t size() const {
        if (directory) return 0;
        return bytes ? bytes->size() : source->size();
    }
};

class Memory final : public MemoryVolume {
public:
    // The root is the only node not made by a request; every path is resolved from it.
    explicit Memory(std::uint64_t capacity) : capacity_(capacity) {
        root_.directory = true;
        root_.attributes = kAttributeDirectory;
    }

    std::uint32_t stat(std::string_view path, EntryInfo& out) override {
        Node* node = nullptr;
        if (const std::uint32_t error = find(path, node)) return error;
        // The root's path normalises to no names, so its reported name is empty.
        out = infoOf(leafName(path), *node);
        return 0;
    }

    std::uint32_t list(std::string_view path, std::vector<EntryInfo>& out) override {
        Node* node = nullptr;
        if (const std::uint32_t error = find(path, node)) return error;
        // Entries come out in the map's order, sorted by name bytewise.
        if (!node->directory) return kErrorWrongKind;
        out.clear();
        for (const auto& [name, child] : node->children) out.push_back(infoOf(name, *child));
        return 0;
    }

    std::uint32_t makeDirectory(std::string_view path, std::uint32_t time) override {
        Node* parent = nullptr;
        std::string_view leaf;
        if (const std::uint32_t error = findParent(path, parent, leaf)) return error;
        // An existing entry of either kind blocks creation; makeDirectory never replaces anything.
        if (parent->children.contains(leaf)) return kErrorExists;
        auto node = std::make_unique<Node>();
        node->directory = true;
        node->attributes = kAttributeDirectory;
        node->time = time;
        parent->children.emplace(std::string(leaf), std::move(node));
        return 0;
    }

    std::uint32_t removeDirectory(std::string_view path) override { return remove(path, true); }
    std::uint32_t removeFile(std::string_view path) override { return remove(path, false); }

    std::uint32_t open(std::string_view path, std::shared_ptr<const ByteSource>& out) override {
        Node* node = nullptr;
        if (const std::uint32_t error = find(path, node)) return error;
        if (node->directory) return kErrorWrongKind;
        // A reader shares the bytes: a later write copies them first.
        out = node->bytes ? std::make_shared<BytesSource>(node->bytes) : node->source;
        return 0;
    }

    std::uint32_t writeAt(std::string_view path, std::uint64_t offset,
                          std::span<const std::uint8_t> data, bool create, bool truncate,
                          std::uint32_t time) override {
        Node* parent = nullptr;
        std::string_view leaf;
        if (const std::uint32_t error = findParent(path, parent, leaf)) return error;
        auto found = parent->children.find(leaf);
        if (found == parent->children.end()) {
            if (!create) return kErrorNoSuchFile;
            auto node = std::make_unique<Node>();
            node->bytes = std::make_shared<Bytes>();
            found = parent->children.emplace(std::string(leaf), std::move(node)).first;
        }
        Node& file = *found->second;
        if (file.directory) return kErrorWrongKind;
        // On the first write to a file that is still a source, its content is read into bytes once
        // and the source dropped, so later reads and writes use the bytes. A truncating write
        // reads nothing and so works for a source of any size; a non-truncating one above 256 MiB
        // is refused. If the read fails the file keeps its source.
        if (!file.bytes) {
            const std::uint64_t size = file.source->size();
            if (!truncate && size > kLargestRewrite) return kErrorTooLarge;
            auto bytes = std::make_shared<Bytes>(truncate ? 0 : size);
            if (!file.source->read(0, *bytes)) return kErrorIo;
            file.bytes = std::move(bytes);
            file.source.reset();
        } else if (file.bytes.use_count() > 1) {
            file.bytes = std::make_shared<Bytes>(truncate ? Bytes() : *file.bytes);
        }
        Bytes& bytes = *file.bytes;
        if (truncate) bytes.clear();
        // Writing past the end grows the file with zeros: a 10-byte file written at offset 20 with
        // 4 bytes becomes 24 bytes, with bytes 10-19 zero.
        if (offset + data.size() > bytes.size()) bytes.resize(offset + data.size());
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        // Each successful write sets the archive bit and stamps the file with the caller's time.
        file.attributes |= kAttributeArchive;
        file.time = time;
        return 0;
    }

    std::uint32_t setAttributes(std::string_view path, std::uint32_t attributes) override {
        Node* node = nullptr;
        if (const std::uint32_t error = find(path, node)) return error;
        // Only settable bits are kept and the directory bit follows the node's kind, so a request
        // can neither clear it on a directory nor set it on a file.
        node->attributes =
            (attributes & kSettableAttributes) | (node->directory ? kAttributeDirectory : 0);
        return 0;
    }

    std::uint32_t setTime(std::string_view path, std::uint32_t time) override {
        Node* node = nullptr;
        if (const std::uint32_t error = find(path, node)) return error;
        node->time = time;
        return 0;
    }

    // Used space is recomputed by walking the whole tree on each call; when content exceeds the
    // capacity, after setCapacity lowers it for example, free space is reported as zero instead of
    // wrapping.
    Space space() override {
        const std::uint64_t used = usedBy(root_);
        return {capacity_, capacity_ > used ? capacity_ - used : 0};
    }

    // Creates each missing directory along the path; it stops silently at a refused path or at a
    // name that is a file, leaving the directories already made in place.
    void addDirectories(std::string_view path, std::uint32_t time) override {
        std::vector<std::string> names;
        if (normalise(path, names) != 0) return;
        Node* node = &root_;
        for (const std::string& name : names) {
            // operator[] inserts an empty slot when the name is new, and the slot is filled just
            // below, so no null child stays.
            auto& child = node->children[name];
            if (!child) {
                child = std::make_unique<Node>();
                child->directory = true;
                child->attributes = kAttributeDirectory;
                child->time = time;
            }
            if (!child->directory) return;
            node = child.get();
        }
    }

    // Unlike writeAt, this replaces an existing file of that name, though not a directory. The
    // file keeps its content as a source until first written.
    std::uint32_t addFile(std::string_view path, std::shared_ptr<const ByteSource> content,
                          std::uint32_t attributes, std::uint32_t time) override {
        Node* parent = nullptr;
        std::string_view leaf;
        if (const std::uint32_t error = findParent(path, parent, leaf)) return error;
        auto node = std::make_unique<Node>();
        node->attributes = attributes & kSettableAttributes;
        node->time = time;
        node->source = std::move(content);
        auto& slot = parent->children[std::string(leaf)];
        if (slot && slot->directory) return kErrorWrongKind;
        slot = std::move(node);
        return 0;
    }

    void setCapacity(std::uint64_t capacity) override { capacity_ = capacity; }

private:
    // The names of `path` with "." dropped and ".." applied; one that climbs above the root,
    // or an absolute path, is refused.
    static std::uint32_t normalise(std::string_view path, std::vector<std::string>& names) {
        if (!path.empty() && path.front() == '/') return kErrorPathRefused;
        names.clear();
        std::size_t at = 0;
        // The `<=` lets the last name, which has no slash after it, be taken: find returns npos,
        // clamped to the path's end. So "a/./b/../c" gives a and c, "a//b/" gives a and b, an
        // empty path gives no names (the root), and "../x" is refused.
        while (at <= path.size()) {
            const std::size_t end = std::min(path.find('/', at), path.size());
            const std::string_view name = path.substr(at, end - at);
            at = end + 1;
            if (name.empty() || name == ".") continue;
            if (name == "..") {
                if (names.empty()) return kErrorPathRefused;
                names.pop_back();
                continue;
            }
            names.emplace_back(name);
        }
        return 0;
    }

    static std::string leafName(std::string_view path) {
        std::vector<std::string> names;
        // A refused path always leaves no names, so it yields an empty name.
        normalise(path, names);
        return names.empty() ? std::string() : names.back();
    }

    static EntryInfo infoOf(std::string name, const Node& node) {
        return {std::move(name), node.directory, node.attributes, node.size(), node.time};
    }

    // Walks one name at a time from the root. A missing last name is reported as no such file and
    // a missing earlier one as no such directory; passing through a file is also no such
    // directory. On error `out` is left untouched.
    std::uint32_t find(std::string_view path, Node*& out) {
        std::vector<std::string> names;
        if (const std::uint32_t error = normalise(path, names)) return error;
        Node* node = &root_;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!node->directory) return kErrorNoSuchDirectory;
            const auto found = node->children.find(names[i]);
            if (found == node->children.end()) {
                return i + 1 == names.size() ? kErrorNoSuchFile : kErrorNoSuchDirectory;
            }
            node = found->second.get();
        }
        out = node;
        return 0;
    }

    std::uint32_t findParent(std::string_view path, Node*& parent, std::string_view& leaf) {
        std::string_view parentPath;
        if (const std::uint32_t error = splitLeaf(path, parentPath, leaf)) return error;
        Node* node = nullptr;
        const std::uint32_t error = find(parentPath, node);
        // A missing parent path is a missing directory whatever name was last, so the caller sees
        // no such directory rather than no such file.
        if (error == kErrorNoSuchFile) return kErrorNoSuchDirectory;
        if (error != 0) return error;
        // A parent that exists but is a file also counts as no such directory.
        if (!node->directory) return kErrorNoSuchDirectory;
        parent = node;
        return 0;
    }

    std::uint32_t remove(std::string_view path, bool directory) {
        Node* parent = nullptr;
        std::string_view leaf;
        if (const std::uint32_t error = findParent(path, parent, leaf)) return error;
        const auto found = parent->children.find(leaf);
        if (found == parent->children.end()) return kErrorNoSuchFile;
        // The kinds must match: removeFile on a directory, or removeDirectory on a file, is
        // refused, and only empty directories are removed. Erasing frees the node, while readers
        // from open() keep their shared bytes or source.
        if (found->second->directory != directory) return kErrorWrongKind;
        if (directory && !found->second->children.empty()) return kErrorNotEmpty;
        parent->children.erase(found);
        return 0;
    }

    // Recursive sum of every file's size below `node`; the recursion is as deep as the tree.
    static std::uint64_t usedBy(const Node& node) {
        std::uint64_t used = node.size();
        for (const auto& entry : node.children) used += usedBy(*entry.second);
        return used;
    }

    Node root_;
    std::uint64_t capacity_;
};

}  // namespace

// The volume starts with an empty root. Capacity only shapes what space() reports; writes are not
// checked against it.
std::unique_ptr<MemoryVolume> makeMemoryVolume(std::uint64_t capacity) {
    return std::make_unique<Memory>(capacity);
}

}  // namespace dk::sim
