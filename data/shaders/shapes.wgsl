// Shapes: rounded rectangles with strokes, blurred edges, per-corner colours, opacity and a
// texture. Each shape is one instance of a four-vertex strip over its bounds grown by the stroke
// and blur extents; the fragment stage turns a signed distance to the rounded rectangle into
// coverage.

// A guest's shape record, byte for byte (112 bytes). Its 64-bit fields are read as two 32-bit
// words, low word first.
struct RenderNode {
  bounds: vec4f,                     // x0, y0, x1, y1 in pixels, y down
  radii: vec2u,                      // u16 radii: top-left, top-right | bottom-right, bottom-left
  fill_argb: vec2u,
  fill_argb_colors: array<vec2u, 4>, // top-left, top-right, bottom-left, bottom-right
  stroke_argb: vec2u,
  stroke_width: f32,
  flags: u32,                        // bits 0-1: the stroke mode
  blur_px: f32,
  opacity: f32,
  uv_min: vec2f,
  uv_max: vec2f,
  pad: vec2u,
}

struct Viewport {
  size: vec2f, // pixels
  time: f32,   // seconds
}

@group(0) @binding(0) var<storage, read> nodes: array<RenderNode>;
@group(0) @binding(1) var<uniform> viewport: Viewport;
@group(1) @binding(0) var shape_texture: texture_2d<f32>;
@group(1) @binding(1) var shape_sampler: sampler;

const STROKE_INSIDE: u32 = 1u;
const STROKE_OUTSIDE: u32 = 2u;

struct Varyings {
  @builtin(position) position: vec4f,
  @location(0) p: vec2f,                        // pixels
  @location(1) uv: vec2f,
  @location(2) fill: vec4f,                     // red, green, blue, alpha
  @location(3) @interpolate(flat) c: vec2f,     // the bounds' centre
  @location(4) @interpolate(flat) h: vec2f,     // the bounds' half size
  @location(5) @interpolate(flat) radii: vec4f, // top-left, top-right, bottom-right, bottom-left
  @location(6) @interpolate(flat) stroke: vec4f,
  @location(7) @interpolate(flat) params: vec3f, // stroke width, blur, opacity
  @location(8) @interpolate(flat) mode: u32,
}

// The low word holds green (high half) and blue; the high word alpha (high half) and red.
fn argb16(c: vec2u) -> vec4f {
  return vec4f(f32(c.y & 0xffffu), f32(c.x >> 16u), f32(c.x & 0xffffu), f32(c.y >> 16u)) / 65535.0;
}

@vertex
fn vs_main(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> Varyings {
  let n = nodes[i];
  let corner = vec2u(v & 1u, (v >> 1u) & 1u);
  let mode = n.flags & 3u;
  var outset = n.stroke_width * 0.5;
  if (mode == STROKE_INSIDE) {
    outset = 0.0;
  } else if (mode == STROKE_OUTSIDE) {
    outset = n.stroke_width;
  }
  // Never below 0: a negative width or blur must not cut into the shape.
  let e = max(max(outset, 3.0 * n.blur_px), 0.0);
  let p = select(n.bounds.xy - vec2f(e), n.bounds.zw + vec2f(e), corner == vec2u(1u));

  var out: Varyings;
  out.position =
      vec4f(p.x / viewport.size.x * 2.0 - 1.0, 1.0 - p.y / viewport.size.y * 2.0, 0.0, 1.0);
  out.p = p;
  out.uv = n.uv_min + vec2f(corner) * (n.uv_max - n.uv_min);
  let c = n.fill_argb_colors;
  if (any((c[0] | c[1] | c[2] | c[3]) != vec2u(0u))) {
    out.fill = argb16(nodes[i].fill_argb_colors[v & 3u]);
  } else {
    out.fill = argb16(n.fill_argb);
  }
  out.c = (n.bounds.xy + n.bounds.zw) * 0.5;
  out.h = (n.bounds.zw - n.bounds.xy) * 0.5;
  out.radii = vec4f(f32(n.radii.x & 0xffffu), f32(n.radii.x >> 16u), f32(n.radii.y & 0xffffu),
                    f32(n.radii.y >> 16u));
  out.stroke = argb16(n.stroke_argb);
  out.params = vec3f(n.stroke_width, n.blur_px, n.opacity);
  out.mode = mode;
  return out;
}

// Signed distance from q (relative to the centre) to a rectangle of half size h whose corner
// radius is that of q's quadrant, clamped to what the rectangle can hold; negative inside.
fn rounded_box(q: vec2f, h: vec2f, radii: vec4f) -> f32 {
  let left = select(radii.w, radii.x, q.y < 0.0);
  let right = select(radii.z, radii.y, q.y < 0.0);
  let r = min(max(select(right, left, q.x < 0.0), 0.0), min(h.x, h.y));
  let k = abs(q) - (h - vec2f(r));
  return length(max(k, vec2f(0.0))) + min(max(k.x, k.y), 0.0) - r;
}

fn coverage(d: f32, feather: f32) -> f32 {
  return clamp(0.5 - d / max(feather, 0.0001), 0.0, 1.0);
}

@fragment
fn fs_main(in: Varyings) -> @location(0) vec4f {
  // Derivatives and the implicit ones of the texture sample need uniform control flow: both come
  // before any branch.
  let q = in.p - in.c;
  let d0 = rounded_box(q, in.h, in.radii);
  let s = max(length(vec2f(dpdxFine(d0), dpdyFine(d0))), 0.0001);
  let texel = textureSample(shape_texture, shape_sampler, in.uv);

  let t = in.params.x;
  let f = max(s * 0.5, in.params.y);
  let b = coverage(d0, f);
  var fill_cov = b;
  var stroke_cov = 0.0;
  if (t > 0.0) {
    if (in.mode == STROKE_INSIDE) {
      let inner = coverage(rounded_box(q, max(in.h - vec2f(t), vec2f(0.0)),
                                       max(in.radii - vec4f(t), vec4f(0.0))), f);
      fill_cov = inner;
      stroke_cov = max(b - inner, 0.0);
    } else if (in.mode == STROKE_OUTSIDE) {
      let outer = coverage(rounded_box(q, in.h + vec2f(t), in.radii + vec4f(t)), f);
      stroke_cov = max(outer - b, 0.0);
    } else {
      let half = t * 0.5;
      let outer = coverage(rounded_box(q, in.h + vec2f(half), in.radii + vec4f(half)), f);
      let inner = coverage(rounded_box(q, max(in.h - vec2f(half), vec2f(0.0)),
                                       max(in.radii - vec4f(half), vec4f(0.0))), f);
      fill_cov = inner;
      stroke_cov = max(outer - inner, 0.0);
    }
  }

  let fill = in.fill * texel;
  let a_f = fill.a * fill_cov;
  let a_s = in.stroke.a * stroke_cov;
  let a = a_f + a_s;
  var rgb = vec3f(0.0);
  if (a > 0.0000001) {
    rgb = (fill.rgb * a_f + in.stroke.rgb * a_s) / a;
  }
  return vec4f(rgb, in.params.z * clamp(a, 0.0, 1.0));
}
