/*
 * Builds, copies and destroys a device description that owns its two texts as heap arrays. The
 * constructors here and the assignment pass text through one helper, so no two objects share a
 * buffer and the destructor can free both. A null text stays null throughout.
 */
#include <trunkhost/control/trunkhostAudioDeviceInfo.h>

#include <cstring>

namespace {

char* CopyText(const char* text)
{
  if (text == nullptr)
    return nullptr;
  size_t length = std::strlen(text);
  // The extra byte holds the terminator: "ALSA" takes 5 bytes.
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

TrunkhostAudioDeviceInfo::TrunkhostAudioDeviceInfo(int32_t idx, const char* hostApi, const char* label, int32_t inputs,
                                                   int32_t outputs)
    : index(idx),
      hostApiName(CopyText(hostApi)),
      deviceLabel(CopyText(label)),
      maxInputChannels(inputs),
      maxOutputChannels(outputs)
{}

TrunkhostAudioDeviceInfo::TrunkhostAudioDeviceInfo(const TrunkhostAudioDeviceInfo& other)
    : index(other.index),
      hostApiName(CopyText(other.hostApiName)),
      deviceLabel(CopyText(other.deviceLabel)),
      maxInputChannels(other.maxInputChannels),
      maxOutputChannels(other.maxOutputChannels)
{}

TrunkhostAudioDeviceInfo& TrunkhostAudioDeviceInfo::operator=(const TrunkhostAudioDeviceInfo& other)
{
  if (this != &other) {
    // Both copies are made before the old texts are freed, so a throwing allocation leaves this
    // object's fields as they were.
    char* host = CopyText(other.hostApiName);
    char* label = CopyText(other.deviceLabel);
    delete[] hostApiName;
    delete[] deviceLabel;
    hostApiName = host;
    deviceLabel = label;
    index = other.index;
    maxInputChannels = other.maxInputChannels;
    maxOutputChannels = other.maxOutputChannels;
  }
  return *this;
}

TrunkhostAudioDeviceInfo::~TrunkhostAudioDeviceInfo()
{
  // Deleting a null text does nothing.
  delete[] hostApiName;
  delete[] deviceLabel;
}
