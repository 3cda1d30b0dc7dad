#include "Platform/UTType.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace qm::platform {

std::optional<UTType> UTType::forFilenameExtension(const std::string& extension) {
    static const std::map<std::string, std::string> table = {
        {"txt", "public.plain-text"},     {"text", "public.plain-text"},   {"md", "net.daringfireball.markdown"},
        {"csv", "public.comma-separated-values-text"},                    {"json", "public.json"},
        {"xml", "public.xml"},            {"html", "public.html"},         {"htm", "public.html"},
        {"pdf", "com.adobe.pdf"},         {"rtf", "public.rtf"},           {"jpg", "public.jpeg"},
        {"jpeg", "public.jpeg"},          {"png", "public.png"},           {"gif", "com.compuserve.gif"},
        {"heic", "public.heic"},          {"tif", "public.tiff"},          {"tiff", "public.tiff"},
        {"svg", "public.svg-image"},      {"mp3", "public.mp3"},           {"wav", "com.microsoft.waveform-audio"},
        {"mp4", "public.mpeg-4"},         {"mov", "com.apple.quicktime-movie"},
        {"zip", "public.zip-archive"},    {"gz", "org.gnu.gnu-zip-archive"},
        {"tgz", "org.gnu.gnu-zip-tar-archive"},                            {"tar", "public.tar-archive"},
        {"bz2", "public.bzip2-archive"},  {"7z", "org.7-zip.7-zip-archive"},
        {"c", "public.c-source"},         {"h", "public.c-header"},        {"cpp", "public.c-plus-plus-source"},
        {"hpp", "public.c-plus-plus-header"},                              {"py", "public.python-script"},
        {"sh", "public.shell-script"},    {"swift", "public.swift-source"}, {"js", "com.netscape.javascript-source"},
        {"doc", "com.microsoft.word.doc"}, {"docx", "org.openxmlformats.wordprocessingml.document"},
        {"xls", "com.microsoft.excel.xls"}, {"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
        {"ppt", "com.microsoft.powerpoint.ppt"},
        {"pptx", "org.openxmlformats.presentationml.presentation"},
    };
    std::string key = extension;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return UTType{it->second};
}

std::string UTType::pathExtension(const std::string& filename) {
    auto dot = filename.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == filename.size()) return "";
    return filename.substr(dot + 1);
}

}  // namespace qm::platform
