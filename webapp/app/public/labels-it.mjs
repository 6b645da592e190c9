// Italian names of the labels the analysis writes. The catalogue and the addresses keep the
// English identifiers; only what is shown is translated. The server reads this table too, so
// that a search in Italian finds the tags.
export const LABELS_IT = {
  // broader labels
  people: 'persone', vehicle: 'veicoli', outdoor: 'all\'aperto', animal: 'animali', accessory: 'accessori',
  sports: 'sport', kitchenware: 'stoviglie', food: 'cibo', furniture: 'arredamento', electronics: 'elettronica',
  appliance: 'elettrodomestici', indoor: 'interni',
  // classes
  person: 'persona', bicycle: 'bicicletta', car: 'automobile', motorcycle: 'moto', airplane: 'aereo', bus: 'autobus',
  train: 'treno', truck: 'camion', boat: 'barca', traffic_light: 'semaforo', fire_hydrant: 'idrante',
  stop_sign: 'segnale di stop', parking_meter: 'parchimetro', bench: 'panchina', bird: 'uccello', cat: 'gatto',
  dog: 'cane', horse: 'cavallo', sheep: 'pecora', cow: 'mucca', elephant: 'elefante', bear: 'orso', zebra: 'zebra',
  giraffe: 'giraffa', backpack: 'zaino', umbrella: 'ombrello', handbag: 'borsetta', tie: 'cravatta',
  suitcase: 'valigia', frisbee: 'frisbee', skis: 'sci', snowboard: 'snowboard', sports_ball: 'pallone',
  kite: 'aquilone', baseball_bat: 'mazza da baseball', baseball_glove: 'guantone da baseball',
  skateboard: 'skateboard', surfboard: 'tavola da surf', tennis_racket: 'racchetta da tennis', bottle: 'bottiglia',
  wine_glass: 'calice', cup: 'tazza', fork: 'forchetta', knife: 'coltello', spoon: 'cucchiaio', bowl: 'ciotola',
  banana: 'banana', apple: 'mela', sandwich: 'panino', orange: 'arancia', broccoli: 'broccoli', carrot: 'carota',
  hot_dog: 'hot dog', pizza: 'pizza', donut: 'ciambella', cake: 'torta', chair: 'sedia', couch: 'divano',
  potted_plant: 'pianta in vaso', bed: 'letto', dining_table: 'tavolo da pranzo', toilet: 'WC', tv: 'televisore',
  laptop: 'portatile', mouse: 'mouse', remote: 'telecomando', keyboard: 'tastiera', cell_phone: 'cellulare',
  microwave: 'forno a microonde', oven: 'forno', toaster: 'tostapane', sink: 'lavandino', refrigerator: 'frigorifero',
  book: 'libro', clock: 'orologio', vase: 'vaso', scissors: 'forbici', teddy_bear: 'orsacchiotto',
  hair_drier: 'asciugacapelli', toothbrush: 'spazzolino',
};

// What a label is called on the pages: its Italian name, or the identifier made readable.
export function labelName(label) {
  if (Object.hasOwn(LABELS_IT, label)) return LABELS_IT[label];
  return label.replace(/_+/g, ' ').trim() || label;
}
