// A triangle with a red, a green and a blue corner: the test pass's pipeline.

struct Corner {
  @builtin(position) position: vec4f,
  @location(0) color: vec4f,
}

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> Corner {
  var positions = array<vec2f, 3>(vec2f(0.0, 1.0), vec2f(-1.0, -1.0), vec2f(1.0, -1.0));
  var colors = array<vec3f, 3>(vec3f(1.0, 0.0, 0.0), vec3f(0.0, 1.0, 0.0), vec3f(0.0, 0.0, 1.0));
  var corner: Corner;
  corner.position = vec4f(positions[index], 0.0, 1.0);
  corner.color = vec4f(colors[index], 1.0);
  return corner;
}

@fragment
fn fs_main(corner: Corner) -> @location(0) vec4f {
  return corner.color;
}
