-- Scale quantizer: moves every note onto the chosen scale and releases the
-- moved note on the matching note-off.
-- @param combo scale "Scale" 0 ['Major','Minor','Pentatonic']
-- @param knob root "Root" 0 0 11

local scales = {
  {0, 2, 4, 5, 7, 9, 11},
  {0, 2, 3, 5, 7, 8, 10},
  {0, 2, 4, 7, 9},
}
local sounding = {}

local function quantize(note)
  local scale = scales[math.floor(tovra.params.scale) + 1] or scales[1]
  local root = math.floor(tovra.params.root)
  local best, best_distance = note, 128
  for octave = -1, 11 do
    for _, degree in ipairs(scale) do
      local candidate = octave * 12 + root + degree
      local distance = math.abs(candidate - note)
      if candidate >= 0 and candidate <= 127 and distance < best_distance then
        best, best_distance = candidate, distance
      end
    end
  end
  return best
end

function on_midi(e)
  local key = e:channel() * 128 + e:note()
  if e:is_note_on() then
    local q = quantize(e:note())
    sounding[key] = q
    tovra.note_on(e:channel(), q, e:velocity(), e:frame())
  elseif e:is_note_off() then
    local q = sounding[key]
    if q then tovra.note_off(e:channel(), q, e:frame()) end
    sounding[key] = nil
  else
    tovra.send_midi(e:status(), e:data1(), e:data2(), e:frame())
  end
end

function on_transport(playing)
  if not playing then
    tovra.all_notes_off()
    sounding = {}
  end
end
