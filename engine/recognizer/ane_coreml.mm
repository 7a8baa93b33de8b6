// The Core ML calls of the encoder (Apple systems only; built with ARC off,
// objects are retained and released by hand through Core Foundation). The
// shared part (ane_tables.cpp) does everything else: this file only opens the
// compiled model, lists and describes its functions, loads them and runs one
// prediction, and turns NSError chains into the shared error items.
#ifdef __APPLE__
#import <CoreML/CoreML.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include "recognizer/ane_core.h"

namespace {

std::string utf8(NSString *s) { return s ? std::string(s.UTF8String ? s.UTF8String : "") : std::string(); }

void chain_of(NSError *e, sv_ane_error *err) {
  err->clear();
  for (int i = 0; e && i < 4; i++) {
    NSString *reason = e.localizedFailureReason;
    err->push_back({utf8(e.localizedDescription), reason ? " " + utf8(reason) : std::string(), utf8(e.domain),
                    (long)e.code});
    id under = e.userInfo[NSUnderlyingErrorKey];
    e = [under isKindOfClass:[NSError class]] ? (NSError *)under : nil;
  }
}

sv_ane_shape shape_of(NSArray<NSNumber *> *dims) {
  sv_ane_shape s;
  for (NSNumber *n in dims) s.dims.push_back(n.longLongValue);
  return s;
}

bool available() {
  if (@available(macOS 15.0, iOS 18.0, *)) return true;
  return false;
}

void *open_asset(const char *path, sv_ane_error *err) API_AVAILABLE(macos(15.0), ios(18.0)) {
  @autoreleasepool {
    NSString *p = [NSString stringWithUTF8String:path];
    if (!p) {
      *err = {{"The path isn't UTF-8.", "", "sorvat", 0}};
      return nullptr;
    }
    NSError *e = nil;
    MLModelAsset *asset = [MLModelAsset modelAssetWithURL:[NSURL fileURLWithPath:p] error:&e];
    if (!asset) {
      chain_of(e, err);
      return nullptr;
    }
    return (void *)CFBridgingRetain(asset);
  }
}

bool list_functions(void *a, std::vector<std::string> *names, sv_ane_error *err) API_AVAILABLE(macos(15.0), ios(18.0)) {
  @autoreleasepool {
    MLModelAsset *asset = (__bridge MLModelAsset *)a;
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    __block NSArray<NSString *> *got = nil;
    __block NSError *failed = nil;
    [asset functionNamesWithCompletionHandler:^(NSArray<NSString *> *list, NSError *error) {
      got = [list retain];
      failed = [error retain];
      dispatch_semaphore_signal(done);
    }];
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
    dispatch_release(done);
    bool ok = got != nil;
    if (ok)
      for (NSString *n in got) names->push_back(utf8(n));
    else
      chain_of(failed, err);
    [got release];
    [failed release];
    return ok;
  }
}

bool describe(void *a, const std::string &name, sv_ane_function_info *info, sv_ane_error *err)
    API_AVAILABLE(macos(15.0), ios(18.0)) {
  @autoreleasepool {
    MLModelAsset *asset = (__bridge MLModelAsset *)a;
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    __block MLModelDescription *desc = nil;
    __block NSError *failed = nil;
    void (^handler)(MLModelDescription *, NSError *) = ^(MLModelDescription *d, NSError *error) {
      desc = [d retain];
      failed = [error retain];
      dispatch_semaphore_signal(done);
    };
    if (name.empty())
      [asset modelDescriptionWithCompletionHandler:handler];
    else
      [asset modelDescriptionOfFunctionNamed:[NSString stringWithUTF8String:name.c_str()] completionHandler:handler];
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
    dispatch_release(done);
    bool ok = desc != nil;
    if (!ok) {
      chain_of(failed, err);
    } else {
      NSDictionary<NSString *, MLFeatureDescription *> *inputs = desc.inputDescriptionsByName;
      MLMultiArrayConstraint *mask = inputs[@"mask"].multiArrayConstraint;
      MLMultiArrayConstraint *mel = inputs[@"mel"].multiArrayConstraint;
      MLMultiArrayConstraint *x = inputs[@"x"].multiArrayConstraint;
      info->has_mask = mask != nil;
      info->has_mel = mel != nil;
      info->has_x = x != nil;
      info->has_pe = inputs[@"pe"] != nil;
      if (mask) info->mask = shape_of(mask.shape);
      if (mel) info->mel = shape_of(mel.shape);
      if (x) info->x = shape_of(x.shape);
      if (mask) {
        MLMultiArrayShapeConstraint *sc = mask.shapeConstraint;
        if (sc.type == MLMultiArrayShapeConstraintTypeEnumerated)
          for (NSArray<NSNumber *> *s in sc.enumeratedShapes) info->mask_shapes.push_back(shape_of(s));
        else
          info->mask_shapes.push_back(info->mask);
      }
      NSDictionary *creator = desc.metadata[MLModelCreatorDefinedKey];
      id sha = [creator isKindOfClass:[NSDictionary class]] ? creator[@"source_sha256"] : nil;
      if ([sha isKindOfClass:[NSString class]]) {
        info->has_source = true;
        info->source_sha256 = utf8((NSString *)sha);
      }
    }
    [desc release];
    [failed release];
    return ok;
  }
}

void *load(void *, const char *path, const std::string &name, sv_ane_error *err) API_AVAILABLE(macos(15.0), ios(18.0)) {
  @autoreleasepool {
    MLModelConfiguration *cfg = [[[MLModelConfiguration alloc] init] autorelease];
    cfg.computeUnits = MLComputeUnitsCPUAndNeuralEngine;  // 3
    if (!name.empty()) cfg.functionName = [NSString stringWithUTF8String:name.c_str()];
    NSError *e = nil;
    NSURL *url = [NSURL fileURLWithPath:[NSString stringWithUTF8String:path]];
    MLModel *model = [MLModel modelWithContentsOfURL:url configuration:cfg error:&e];
    if (!model) {
      chain_of(e, err);
      return nullptr;
    }
    return (void *)CFBridgingRetain(model);
  }
}

bool predict(void *m, const sv_ane_input *in, size_t n, void *x_in, sv_ane_output *out, sv_ane_error *err)
    API_AVAILABLE(macos(15.0), ios(18.0)) {
  @autoreleasepool {
    MLModel *model = (__bridge MLModel *)m;
    NSMutableDictionary<NSString *, id> *features = [NSMutableDictionary dictionaryWithCapacity:n + 1];
    for (size_t i = 0; i < n; i++) {
      NSArray<NSNumber *> *shape = @[ @(in[i].shape[0]), @(in[i].shape[1]), @(in[i].shape[2]), @(in[i].shape[3]) ];
      NSArray<NSNumber *> *strides = @[
        @(in[i].shape[1] * in[i].shape[2] * in[i].shape[3]), @(in[i].shape[2] * in[i].shape[3]), @(in[i].shape[3]), @1
      ];
      NSError *e = nil;
      // The arrays wrap the shared part's buffers, which outlive the call.
      MLMultiArray *a = [[[MLMultiArray alloc] initWithDataPointer:(void *)in[i].data
                                                             shape:shape
                                                          dataType:MLMultiArrayDataTypeFloat16
                                                           strides:strides
                                                       deallocator:nil
                                                             error:&e] autorelease];
      if (!a) {
        chain_of(e, err);
        return false;
      }
      features[[NSString stringWithUTF8String:in[i].name]] = a;
    }
    if (x_in) features[@"x"] = (__bridge MLMultiArray *)x_in;
    NSError *e = nil;
    MLDictionaryFeatureProvider *provider = [[[MLDictionaryFeatureProvider alloc] initWithDictionary:features
                                                                                               error:&e] autorelease];
    if (!provider) {
      chain_of(e, err);
      return false;
    }
    id<MLFeatureProvider> result = [model predictionFromFeatures:provider error:&e];
    if (!result) {
      chain_of(e, err);
      return false;
    }
    out->hold = (void *)CFBridgingRetain(result);
    MLMultiArray *x = [result featureValueForName:@"x"].multiArrayValue;
    if (x) out->x = (void *)CFBridgingRetain(x);
    MLMultiArray *enc = [result featureValueForName:@"enc"].multiArrayValue;
    if (enc && (enc.dataType == MLMultiArrayDataTypeFloat16 || enc.dataType == MLMultiArrayDataTypeFloat32)) {
      out->has_enc = true;
      out->enc.half = enc.dataType == MLMultiArrayDataTypeFloat16;
      out->enc.data = enc.dataPointer;  // valid while the result is held
      for (NSNumber *d in enc.shape) out->enc.shape.push_back(d.longLongValue);
      for (NSNumber *s in enc.strides) out->enc.strides.push_back(s.longLongValue);
    }
    return true;
  }
}

void release_output(sv_ane_output *out) {
  if (out->x) CFRelease((CFTypeRef)out->x);
  if (out->hold) CFRelease((CFTypeRef)out->hold);
  out->x = out->hold = nullptr;
}

void release_object(void *p) {
  if (p) CFRelease((CFTypeRef)p);
}

bool open_guard() { return available(); }

void *open_asset_any(const char *path, sv_ane_error *err) {
  if (@available(macOS 15.0, iOS 18.0, *)) return open_asset(path, err);
  return nullptr;
}
bool list_any(void *a, std::vector<std::string> *names, sv_ane_error *err) {
  if (@available(macOS 15.0, iOS 18.0, *)) return list_functions(a, names, err);
  return false;
}
bool describe_any(void *a, const std::string &name, sv_ane_function_info *info, sv_ane_error *err) {
  if (@available(macOS 15.0, iOS 18.0, *)) return describe(a, name, info, err);
  return false;
}
void *load_any(void *a, const char *path, const std::string &name, sv_ane_error *err) {
  if (@available(macOS 15.0, iOS 18.0, *)) return load(a, path, name, err);
  return nullptr;
}
bool predict_any(void *m, const sv_ane_input *in, size_t n, void *x_in, sv_ane_output *out, sv_ane_error *err) {
  if (@available(macOS 15.0, iOS 18.0, *)) return predict(m, in, n, x_in, out, err);
  return false;
}

}  // namespace

extern const sv_ane_platform sv_ane_coreml = {
    "Core ML",  open_guard, open_asset_any, list_any,       describe_any,  load_any,
    predict_any, release_output, release_object, release_object,
};
#endif
