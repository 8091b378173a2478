#include "workspace/dataset_adapter.hpp"

#include "workspace/adapters.hpp"

namespace vostrel_core::workspace {

const DatasetAdapter& adapter_for(const WorkspaceConfig& config) {
    // A validated descriptor names one of the two.
    static const ImageFolderAdapter image_folder;
    static const JsonlRecordAdapter jsonl;
    if (config.is_jsonl()) return jsonl;
    return image_folder;
}

}  // namespace vostrel_core::workspace
