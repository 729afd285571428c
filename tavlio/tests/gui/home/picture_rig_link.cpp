// The real-pixel test rig, built into this program too.
#include "../kit/picture_rig.cpp"
